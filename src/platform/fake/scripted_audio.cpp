/*
 * Test code and the fake devices meet in a shared State for each backend, guarded by its mutex, so
 * streams and clocks may outlive the backend object. For loopback, default_device() takes one
 * scripted outcome, start() copies its steps into a queue that push() can extend, and the client
 * works through that queue. For the microphone, play() moves the stream's callbacks into the
 * State, where deliver() and raise_error() call them until the stream is destroyed. Most hooks are
 * copied under the lock and run outside it, so they may call back into the backend.
 */
#include "platform/fake/scripted_audio.hpp"

#include <cstring>

namespace kw::platform::fake {

namespace {

// Copies the samples as raw bytes and counts frames by dividing by `channels`, which must not be
// 0. Six 16-bit samples in two channels give 12 bytes and 3 frames.
template <class T>
ScriptedPacket packet_of(const std::vector<T>& interleaved, unsigned channels) {
  ScriptedPacket p;
  p.bytes.resize(interleaved.size() * sizeof(T));
  std::memcpy(p.bytes.data(), interleaved.data(), p.bytes.size());  // the host is little-endian
  p.frames = interleaved.size() / channels;
  return p;
}

}  // namespace

ScriptedPacket i16_packet(const std::vector<std::int16_t>& interleaved, unsigned channels) {
  return packet_of(interleaved, channels);
}
ScriptedPacket f32_packet(const std::vector<float>& interleaved, unsigned channels) {
  return packet_of(interleaved, channels);
}
// Carries a frame count but no bytes; the silent flag tells the reader not to look for samples.
ScriptedPacket silent_packet(std::size_t frames) { return {{}, frames, true}; }

// ---- loopback ----

struct ScriptedLoopback::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::chrono::milliseconds cycle;
  std::optional<std::string> init_error;
  std::deque<OpenOutcome> opens;
  // The queue of the stream started last, shared with its client; null until a first start, and
  // push() drops its step until then.
  std::shared_ptr<std::deque<StreamStep>> current;
  std::size_t attempts = 0;
  std::size_t stops = 0;
  // Counts the drains that ended without an error; the virtual clock is computed from it.
  std::size_t drains = 0;
  std::function<void()> hand_over;
  // Fixed when the State is made, so clocks taken from one backend share the same zero.
  const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
};

namespace {

using LoopbackState = ScriptedLoopback::State;

class ScriptedClient : public LoopbackClient {
 public:
  ScriptedClient(std::shared_ptr<LoopbackState> state, std::shared_ptr<std::deque<StreamStep>> steps,
                 std::size_t buffer_frames)
      : state_(std::move(state)), steps_(std::move(steps)), buffer_frames_(buffer_frames) {}

  std::size_t buffer_frames() const override { return buffer_frames_; }

  // Looks at the front step without removing a packet, which stays queued for get_buffer(). An
  // error step is consumed and returned once, and does not advance the clock. A CycleEnd or an
  // empty queue counts one drain and returns 0.
  std::expected<std::size_t, std::string> next_packet_frames() override {
    std::lock_guard lock(state_->mutex);
    if (!steps_->empty()) {
      auto& front = steps_->front();
      if (auto* p = std::get_if<ScriptedPacket>(&front)) return p->frames;
      if (auto* e = std::get_if<StreamError>(&front)) {
        auto text = e->text;
        steps_->pop_front();
        return std::unexpected(text);
      }
      steps_->pop_front();  // CycleEnd
    }
    ++state_->drains;
    return 0;
  }

  // Call only after next_packet_frames() has reported a packet: the front step must be a
  // ScriptedPacket, as std::get throws on another kind.
  std::expected<LoopbackPacket, std::string> get_buffer() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      // Kept as a member so that the bytes outlast the popped step until the next get_buffer()
      // replaces them.
      held_ = std::get<ScriptedPacket>(steps_->front());
      steps_->pop_front();
      if (held_.frames > 0) hook = state_->hand_over;
    }
    // Outside the lock, because a hook that calls push() takes the same mutex.
    if (hook) hook();
    return LoopbackPacket{held_.bytes, held_.frames, held_.silent};
  }

  void release_buffer(std::size_t) override {}

  void stop() override {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->stops;
    }
    // Wakes wait_for_stops().
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<LoopbackState> state_;
  std::shared_ptr<std::deque<StreamStep>> steps_;
  std::size_t buffer_frames_;
  ScriptedPacket held_;
};

class ScriptedDevice : public LoopbackDevice {
 public:
  ScriptedDevice(std::shared_ptr<LoopbackState> state, ScriptedStream stream)
      : state_(std::move(state)), stream_(std::move(stream)) {}

  std::expected<MixFormat, std::string> mix_format() override { return stream_.format; }

  std::expected<std::unique_ptr<LoopbackClient>, std::string> start(const MixFormat& format) override {
    // A fresh copy for each start, so starting the same device again replays its script from the
    // beginning.
    auto steps = std::make_shared<std::deque<StreamStep>>(stream_.steps.begin(), stream_.steps.end());
    {
      std::lock_guard lock(state_->mutex);
      // From here on push() reaches this stream and no longer an earlier one.
      state_->current = steps;
    }
    // A fifth of a second of frames: 48000 / 5 = 9600.
    return std::make_unique<ScriptedClient>(state_, steps, std::size_t{format.rate} / 5);  // 200 ms
  }

 private:
  std::shared_ptr<LoopbackState> state_;
  ScriptedStream stream_;
};

}  // namespace

ScriptedLoopback::ScriptedLoopback(std::chrono::milliseconds cycle) : state_(std::make_shared<State>()) {
  state_->cycle = cycle;
}

void ScriptedLoopback::set_init_error(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->init_error = std::move(text);
}

void ScriptedLoopback::script_open(OpenOutcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->opens.push_back(std::move(outcome));
}

void ScriptedLoopback::push(StreamStep step) {
  std::lock_guard lock(state_->mutex);
  if (state_->current) state_->current->push_back(std::move(step));
}

void ScriptedLoopback::on_hand_over(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hand_over = std::move(hook);
}

std::size_t ScriptedLoopback::open_attempts() const {
  std::lock_guard lock(state_->mutex);
  return state_->attempts;
}

std::size_t ScriptedLoopback::stops() const {
  std::lock_guard lock(state_->mutex);
  return state_->stops;
}

bool ScriptedLoopback::wait_for_stops(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before sleeping, so stops that came earlier count; the result is false
  // when the limit passes first.
  return state_->changed.wait_for(lock, limit, [&] { return state_->stops >= count; });
}

std::function<std::chrono::steady_clock::time_point()> ScriptedLoopback::virtual_clock() const {
  // The clock holds the State itself and stays usable after the backend is gone. With a 10 ms
  // cycle and 3 drains it reads epoch + 30 ms, however much real time has passed.
  return [state = state_] {
    std::lock_guard lock(state->mutex);
    return state->epoch + state->cycle * static_cast<long>(state->drains);
  };
}

std::expected<void, std::string> ScriptedLoopback::init_thread() {
  std::lock_guard lock(state_->mutex);
  if (state_->init_error) return std::unexpected(*state_->init_error);
  return {};
}

std::expected<std::unique_ptr<LoopbackDevice>, std::string> ScriptedLoopback::default_device() {
  std::lock_guard lock(state_->mutex);
  // Counted before the script is consulted, so failed opens are included.
  ++state_->attempts;
  if (state_->opens.empty()) return std::unexpected("default render device: no device");
  auto outcome = std::move(state_->opens.front());
  state_->opens.pop_front();
  if (auto* error = std::get_if<std::string>(&outcome)) return std::unexpected(*error);
  return std::make_unique<ScriptedDevice>(state_, std::get<ScriptedStream>(std::move(outcome)));
}

// ---- microphone ----

struct ScriptedMic::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool has_device = true;
  // Unless a test sets another, the device reports 16-bit mono at 16 kHz.
  std::expected<MicConfig, std::string> config = MicConfig{MicSampleFormat::I16, "I16", 1, 16000};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::function<void()> hook;
  std::function<void()> drop_hook;
  // The playing stream's callbacks; only the test thread and the stream's owner touch them.
  std::optional<MicDataCallback> on_data;
  std::optional<MicErrorCallback> on_error;
  std::size_t dropped = 0;
};

namespace {

using MicState = ScriptedMic::State;

class ScriptedMicStream : public MicStream {
 public:
  ScriptedMicStream(std::shared_ptr<MicState> state, MicDataCallback on_data, MicErrorCallback on_error)
      : state_(std::move(state)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // The drop hook runs first, while the callbacks are still in place, so samples can still be
  // delivered while a test holds the stop. Only then are the callbacks cleared and the drop
  // counted, even for a stream that never played.
  ~ScriptedMicStream() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->drop_hook;
    }
    if (hook) hook();
    {
      std::lock_guard lock(state_->mutex);
      state_->on_data.reset();
      state_->on_error.reset();
      ++state_->dropped;
    }
    state_->changed.notify_all();
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(state_->mutex);
    if (state_->play_error) return std::unexpected(*state_->play_error);
    // The callbacks move out of the stream, so a stream is meant to be played once.
    state_->on_data = std::move(on_data_);
    state_->on_error = std::move(on_error_);
    // Wakes wait_until_playing().
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<MicState> state_;
  MicDataCallback on_data_;
  MicErrorCallback on_error_;
};

class ScriptedMicDevice : public MicDevice {
 public:
  explicit ScriptedMicDevice(std::shared_ptr<MicState> state) : state_(std::move(state)) {}

  std::expected<MicConfig, std::string> default_input_config() override {
    std::lock_guard lock(state_->mutex);
    return state_->config;
  }

  std::expected<std::unique_ptr<MicStream>, std::string> build_input_stream(const MicConfig&, MicDataCallback on_data,
                                                                           MicErrorCallback on_error) override {
    {
      std::lock_guard lock(state_->mutex);
      // On a scripted failure no stream is made, so streams_dropped() does not change.
      if (state_->build_error) return std::unexpected(*state_->build_error);
    }
    return std::make_unique<ScriptedMicStream>(state_, std::move(on_data), std::move(on_error));
  }

 private:
  std::shared_ptr<MicState> state_;
};

template <class Callback, class Sample>
bool deliver_to(MicState& state, std::span<const Sample> samples) {
  // Held during the callback, so the stream's destructor cannot clear the callback while it runs.
  // The callback must therefore not call back into this ScriptedMic, whose methods take the same
  // mutex.
  std::lock_guard lock(state.mutex);
  if (!state.on_data) return false;
  // Samples are not converted: float samples for a stream with a 16-bit callback return false and
  // go nowhere.
  auto* callback = std::get_if<Callback>(&*state.on_data);
  if (!callback) return false;
  (*callback)(samples);
  return true;
}

}  // namespace

ScriptedMic::ScriptedMic() : state_(std::make_shared<State>()) {}

void ScriptedMic::set_no_device() {
  std::lock_guard lock(state_->mutex);
  state_->has_device = false;
}
void ScriptedMic::set_config(std::expected<MicConfig, std::string> config) {
  std::lock_guard lock(state_->mutex);
  state_->config = std::move(config);
}
void ScriptedMic::set_build_error(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->build_error = std::move(text);
}
void ScriptedMic::set_play_error(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->play_error = std::move(text);
}
void ScriptedMic::on_device_request(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

void ScriptedMic::on_stream_drop(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->drop_hook = std::move(hook);
}

bool ScriptedMic::deliver(std::span<const std::int16_t> samples) { return deliver_to<MicI16Callback>(*state_, samples); }
bool ScriptedMic::deliver(std::span<const float> samples) { return deliver_to<MicF32Callback>(*state_, samples); }

void ScriptedMic::raise_error(const std::string& text) {
  // As in deliver_to(), the callback runs with the mutex held and must not call back into this
  // object.
  std::lock_guard lock(state_->mutex);
  if (state_->on_error) (*state_->on_error)(text);
}

bool ScriptedMic::playing() const {
  std::lock_guard lock(state_->mutex);
  return state_->on_data.has_value();
}

std::size_t ScriptedMic::streams_dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool ScriptedMic::wait_until_playing(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->on_data.has_value(); });
}

std::unique_ptr<MicDevice> ScriptedMic::default_input_device() {
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mutex);
    hook = state_->hook;
  }
  // Runs before has_device is read, so a hook that calls set_no_device() changes the answer to
  // this same request.
  if (hook) hook();
  std::lock_guard lock(state_->mutex);
  if (!state_->has_device) return nullptr;
  return std::make_unique<ScriptedMicDevice>(state_);
}

}  // namespace kw::platform::fake
