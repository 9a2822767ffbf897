// PulseAudio forms of the loopback and the microphone.
//
// Loopback: a record stream on the monitor source of the default sink, in the monitor's own
// sample format, with 10 ms fragments. Its context runs on a plain main loop that the capture
// thread iterates itself, so every PulseAudio call stays on that thread.
//
// Microphone: a record stream on the default source, on a threaded main loop whose thread is
// the stream thread that runs the data callback.
#include "platform/linux/pulse_audio.hpp"

#include "platform/linux/pulse_library.hpp"

#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace kw::platform::pulse {

namespace {

constexpr const char* client_name = "kestrowl";

// PulseAudio records errors on the context, so stream failures are read from there too, while the
// context still exists.
std::string error_text(pa_context* context) { return pa().strerror(pa().context_errno(context)); }

// Both states are final: a context in one of them never becomes ready, so each wait for readiness
// has to test for them or it could wait forever.
bool context_gone(pa_context_state_t s) { return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED; }
bool stream_gone(pa_stream_state_t s) { return s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED; }

// 10 ms fragments; without PA_STREAM_ADJUST_LATENCY the server's default adds about 2 s.
// No `max_usec` leaves the buffer's maximum to the server.
pa_buffer_attr record_buffer(const pa_sample_spec& spec, std::optional<pa_usec_t> max_usec) {
  pa_buffer_attr attr;
  attr.maxlength = max_usec ? static_cast<std::uint32_t>(pa().usec_to_bytes(*max_usec, &spec))
                            : static_cast<std::uint32_t>(-1);
  // At 48 kHz stereo with 16-bit samples a frame is 4 bytes, so 10 ms is 480 frames or 1920 bytes,
  // and a 200 ms maximum is 38400 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa().usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
  // The all-ones value asks for the server's default; these three fields matter only to playback
  // streams.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  return attr;
}

// Filled by on_sink_info(). `done` tells a real answer from a lookup that finished without finding
// the sink.
struct DefaultSink {
  bool done = false;
  std::string name;
  std::string monitor;
  pa_sample_spec spec{};
};

// The name is set by the requester before the lookup; on_source_info() fills in the rest.
struct DefaultSource {
  bool done = false;
  std::string name;
  bool is_monitor = false;
  pa_sample_spec spec{};
};

// Copies the names, because `info` is valid only during the callback. Without an answer or a
// default the strings stay empty, which the callers take as no device.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* names = static_cast<std::pair<std::string, std::string>*>(userdata);
  if (info) {
    names->first = info->default_sink_name ? info->default_sink_name : "";
    names->second = info->default_source_name ? info->default_source_name : "";
  }
}

// ---- loopback: a main loop iterated by the capture thread ----

class PlainConnection {
 public:
  // The object is owned from its first step, so an early return lets the destructor free just what
  // exists; the error text is built before that happens.
  static std::expected<std::shared_ptr<PlainConnection>, std::string> open() {
    // The library has to be loaded before the first pa() call, and the constructor already makes
    // one.
    if (auto opened = library(); !opened) return std::unexpected(opened.error());
    auto c = std::shared_ptr<PlainConnection>(new PlainConnection());
    c->context_ = pa().context_new(pa().mainloop_get_api(c->loop_), client_name);
    if (!c->context_) return std::unexpected("context: cannot create");
    // A null server name means the default server, and PA_CONTEXT_NOAUTOSPAWN keeps the library
    // from starting a daemon when none runs. The call only begins the connection; run_until()
    // carries it to ready or failed.
    if (pa().context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected("context: " + error_text(c->context_));
    if (!c->run_until([&] { return pa().context_get_state(c->context_) == PA_CONTEXT_READY; }))
      return std::unexpected("context: " + error_text(c->context_));
    return c;
  }

  ~PlainConnection() {
    // The context was made from the loop's API, so it goes before the loop.
    if (context_) {
      pa().context_disconnect(context_);
      pa().context_unref(context_);
    }
    pa().mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }

  // Iterates (blocking) until `done`; false when the context failed first.
  template <class Pred>
  bool run_until(Pred done) {
    while (!done()) {
      // Tested before each blocking iteration: once the context is gone no further event need
      // come, and the iteration could block for good.
      if (context_gone(pa().context_get_state(context_))) return false;
      if (pa().mainloop_iterate(loop_, 1, nullptr) < 0) return false;
    }
    return true;
  }

  // Takes over the reference to `op`; null means that the request could not be sent. True says
  // only that the operation is no longer running, cancelled ones included, so callers check what
  // their callback stored.
  bool wait_for(pa_operation* op) {
    if (!op) return false;
    const bool ok = run_until([&] { return pa().operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa().operation_unref(op);
    return ok;
  }

  // Handles whatever has arrived, without waiting; false when the context failed.
  bool poll() {
    // A non-blocking iteration returns how many events it dispatched, so 0 ends the loop when
    // nothing is pending, and a negative value ends it on an error.
    while (pa().mainloop_iterate(loop_, 0, nullptr) > 0) {
    }
    return !context_gone(pa().context_get_state(context_));
  }

 private:
  PlainConnection() : loop_(pa().mainloop_new()) {}

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

std::optional<MixFormat> mix_format_of(const pa_sample_spec& spec) {
  MixFormat f;
  f.channels = spec.channels;
  f.rate = spec.rate;
  // Starts from the stored size of a sample: 2 bytes for S16LE give 16 bits.
  f.bits = static_cast<unsigned>(pa().sample_size(&spec) * 8);
  switch (spec.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_U8:
    case PA_SAMPLE_S24LE:
      f.type = SampleType::Integer;
      f.type_name = "integer";
      break;
    case PA_SAMPLE_S24_32LE:  // 24 valid bits in a 32-bit word: not the 32-bit integer the decoder reads
      f.type = SampleType::Integer;
      f.type_name = "integer";
      f.bits = 24;
      break;
    case PA_SAMPLE_FLOAT32LE:
      f.type = SampleType::Float;
      f.type_name = "float";
      break;
    // Other encodings, such as big-endian samples, are no error here; they are passed on as Other
    // under the library's name for them.
    default:
      f.type = SampleType::Other;
      f.type_name = pa().sample_format_to_string(spec.format);
      break;
  }
  return f;
}

// Holds at most one fragment of the stream at a time. next_packet_frames() peeks it, get_buffer()
// exposes it, and release_buffer() drops it so that the next peek moves on. `peeked_` marks a held
// fragment.
class PulseLoopbackClient : public LoopbackClient {
 public:
  PulseLoopbackClient(std::shared_ptr<PlainConnection> connection, pa_stream* stream, std::size_t buffer_frames,
                      std::size_t frame_bytes)
      : connection_(std::move(connection)), stream_(stream), buffer_frames_(buffer_frames), frame_bytes_(frame_bytes) {}

  // Runs before the connection_ member is released, so the context and its loop are still there
  // for the stream calls.
  ~PulseLoopbackClient() override {
    pa().stream_disconnect(stream_);
    pa().stream_unref(stream_);
  }

  std::size_t buffer_frames() const override { return buffer_frames_; }

  // Never waits for data: it handles pending events and returns 0 if no fragment has arrived.
  // While a fragment is held, repeated calls give the same count without a new peek.
  std::expected<std::size_t, std::string> next_packet_frames() override {
    if (!peeked_) {
      if (!connection_->poll()) return std::unexpected("context: " + error_text(connection_->context()));
      if (stream_gone(pa().stream_get_state(stream_))) return std::unexpected("stream: " + error_text(connection_->context()));
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa().stream_peek(stream_, &data, &bytes) < 0) return std::unexpected("peek: " + error_text(connection_->context()));
      // An empty buffer leaves nothing to drop, so peeked_ stays false and the next call peeks
      // again.
      if (bytes == 0) return 0;
      peeked_ = true;
      data_ = static_cast<const std::byte*>(data);  // null for a hole in the stream
      bytes_ = bytes;
    }
    // For example, 3840 bytes of stereo float, 8 bytes a frame, are 480 frames.
    return bytes_ / frame_bytes_;
  }

  std::expected<LoopbackPacket, std::string> get_buffer() override {
    auto frames = next_packet_frames();
    if (!frames) return std::unexpected(frames.error());
    if (!data_) return LoopbackPacket{{}, *frames, true};  // a hole reads as silence
    // A view of the library's own buffer, not a copy; it ends with release_buffer().
    return LoopbackPacket{std::span(data_, *frames * frame_bytes_), *frames, false};
  }

  void release_buffer(std::size_t) override {
    // PulseAudio allows a drop only after a peek, so without a held fragment this does nothing.
    // The frame count is ignored, as a fragment is dropped whole.
    if (!peeked_) return;
    pa().stream_drop(stream_);
    peeked_ = false;
  }

  void stop() override {
    // Corking pauses the stream. Its outcome is not awaited: the operation handle is released at
    // once, and poll() lets the loop pass the request on.
    if (auto* op = pa().stream_cork(stream_, 1, nullptr, nullptr)) pa().operation_unref(op);
    connection_->poll();
  }

 private:
  std::shared_ptr<PlainConnection> connection_;
  pa_stream* stream_;
  std::size_t buffer_frames_;
  std::size_t frame_bytes_;
  bool peeked_ = false;
  const std::byte* data_ = nullptr;
  std::size_t bytes_ = 0;
};

class PulseLoopbackDevice : public LoopbackDevice {
 public:
  PulseLoopbackDevice(std::shared_ptr<PlainConnection> connection, DefaultSink sink)
      : connection_(std::move(connection)), sink_(std::move(sink)) {}

  std::expected<MixFormat, std::string> mix_format() override { return *mix_format_of(sink_.spec); }

  // Records in the sink's own format, the one mix_format() reports, and ignores the argument.
  // Blocks until the stream is ready or has failed.
  std::expected<std::unique_ptr<LoopbackClient>, std::string> start(const MixFormat&) override {
    pa_context* context = connection_->context();
    pa_stream* stream = pa().stream_new(context, "system sound", &sink_.spec, nullptr);
    if (!stream) return std::unexpected("initialize: " + error_text(context));
    const auto attr = record_buffer(sink_.spec, 200 * PA_USEC_PER_MSEC);
    // The connect call only starts the handshake. A stream can fail while its context lives on, so
    // the wait also ends on a dead stream, and the last state check tells that from success.
    if (pa().stream_connect_record(stream, sink_.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0 ||
        !connection_->run_until([&] {
          const auto s = pa().stream_get_state(stream);
          return s == PA_STREAM_READY || stream_gone(s);
        }) ||
        pa().stream_get_state(stream) != PA_STREAM_READY) {
      // The text is taken before the cleanup; until a client owns the stream, it has to be
      // released by hand.
      std::string error = "start: " + error_text(context);
      pa().stream_unref(stream);
      return std::unexpected(error);
    }
    const std::size_t frame_bytes = pa().frame_size(&sink_.spec);
    const pa_buffer_attr* actual = pa().stream_get_buffer_attr(stream);
    // The server may grant another maximum than the one asked for, so its answer wins. With 76800
    // bytes and 8-byte frames the buffer is 9600 frames, 200 ms at 48 kHz.
    const std::size_t max_bytes = actual ? actual->maxlength : attr.maxlength;
    return std::make_unique<PulseLoopbackClient>(connection_, stream, max_bytes / frame_bytes, frame_bytes);
  }

 private:
  std::shared_ptr<PlainConnection> connection_;
  DefaultSink sink_;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* sink = static_cast<DefaultSink*>(userdata);
  // A lookup ends with one more call that carries no entry; it must not touch what the entry
  // stored.
  if (eol != 0 || !info) return;
  sink->done = true;
  sink->monitor = info->monitor_source_name ? info->monitor_source_name : "";
  sink->spec = info->sample_spec;
}

class PulseLoopbackBackend : public LoopbackBackend {
 public:
  std::expected<void, std::string> init_thread() override { return {}; }

  // Connects anew on each call, so the answer follows the current default sink. It takes two
  // lookups: the server info gives only the sink's name, and the sink info then gives its monitor
  // and format.
  std::expected<std::unique_ptr<LoopbackDevice>, std::string> default_device() override {
    auto connection = PlainConnection::open();
    if (!connection) return std::unexpected(connection.error());
    auto& c = **connection;
    std::pair<std::string, std::string> names;
    // The callbacks run on this thread inside wait_for(), so the locals they write to need no
    // lock.
    if (!c.wait_for(pa().context_get_server_info(c.context(), on_server_info, &names)) || names.first.empty())
      return std::unexpected("default render device: none");
    DefaultSink sink;
    sink.name = names.first;
    if (!c.wait_for(pa().context_get_sink_info_by_name(c.context(), sink.name.c_str(), on_sink_info, &sink)) ||
        !sink.done || sink.monitor.empty())
      return std::unexpected("default render device: no monitor of " + sink.name);
    return std::make_unique<PulseLoopbackDevice>(std::move(*connection), std::move(sink));
  }
};

// ---- microphone: a threaded main loop ----

class ThreadedConnection {
 public:
  // Returns null on each failure, without a text. Until the loop starts there is no second thread,
  // so the setup above the lock needs none.
  static std::shared_ptr<ThreadedConnection> open() {
    if (!library()) return nullptr;
    auto c = std::shared_ptr<ThreadedConnection>(new ThreadedConnection());
    if (!c->loop_) return nullptr;
    c->context_ = pa().context_new(pa().threaded_mainloop_get_api(c->loop_), client_name);
    if (!c->context_) return nullptr;
    // Signals each state change, which is what wakes the wait below.
    pa().context_set_state_callback(c->context_, &ThreadedConnection::signal, c->loop_);
    if (pa().context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    // Taken before the loop thread starts, so the state cannot change unseen between the test and
    // the wait.
    Lock lock(*c);
    if (pa().threaded_mainloop_start(c->loop_) < 0) return nullptr;
    // The destructor stops the loop only if it was started.
    c->started_ = true;
    for (;;) {
      const auto s = pa().context_get_state(c->context_);
      if (s == PA_CONTEXT_READY) return c;
      if (context_gone(s)) return nullptr;
      // Gives up the lock while sleeping and holds it again on return. A signal does not say what
      // happened, so the state is read afresh.
      pa().threaded_mainloop_wait(c->loop_);
    }
  }

  ~ThreadedConnection() {
    if (context_) {
      {
        // The loop thread may still be running, so the context is taken down under the lock, with
        // its callback removed before the disconnect changes the state.
        Lock lock(*this);
        pa().context_set_state_callback(context_, nullptr, nullptr);
        pa().context_disconnect(context_);
        pa().context_unref(context_);
      }
    }
    // Must run without the lock, because the loop thread needs it to finish. Stopping waits for
    // that thread, so the last reference must not be dropped on it.
    if (started_) pa().threaded_mainloop_stop(loop_);
    if (loop_) pa().threaded_mainloop_free(loop_);
  }

  // Holds the loop's lock for a scope. It keeps only the loop pointer, so it must end before the
  // connection does; declare it after the shared pointer it locks.
  class Lock {
   public:
    explicit Lock(ThreadedConnection& c) : loop_(c.loop_) { pa().threaded_mainloop_lock(loop_); }
    ~Lock() { pa().threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // With the lock held: waits for the operation to finish.
  bool wait_for(pa_operation* op) {
    // Takes over the reference to `op`. The operation's callback has to signal the loop, or this
    // wait may not wake when the operation ends. As in PlainConnection, true does not mean that an
    // answer came.
    if (!op) return false;
    while (pa().operation_get_state(op) == PA_OPERATION_RUNNING) pa().threaded_mainloop_wait(loop_);
    pa().operation_unref(op);
    return true;
  }

  static void signal(pa_context*, void* loop) { pa().threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

 private:
  ThreadedConnection() : loop_(pa().threaded_mainloop_new()) {}

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// A callback gets a single userdata pointer, so the loop to signal travels with the place for the
// result.
struct ServerInfoRequest {
  pa_threaded_mainloop* loop;
  std::pair<std::string, std::string> names;
};

void signal_loop(pa_context* c, const pa_server_info* info, void* userdata) {
  auto* request = static_cast<ServerInfoRequest*>(userdata);
  on_server_info(c, info, &request->names);
  // After the names are stored, so the woken waiter finds them complete.
  pa().threaded_mainloop_signal(request->loop, 0);
}

struct SourceInfoRequest {
  pa_threaded_mainloop* loop;
  DefaultSource source;
};

// Signals for the closing call as well as for an entry, since the operation may finish only with
// the closing one; only an entry changes the result.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* request = static_cast<SourceInfoRequest*>(userdata);
  if (eol == 0 && info) {
    request->source.done = true;
    // A source that is no sink's monitor carries the invalid index here.
    request->source.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    request->source.spec = info->sample_spec;
  }
  pa().threaded_mainloop_signal(request->loop, 0);
}

struct MicFormatName {
  pa_sample_format_t format;
  MicSampleFormat kind;
  const char* name;
};

// Only 16-bit integer and 32-bit float have a sample kind of their own; the others keep a readable
// name under Other. Both 24-bit layouts share the name I24.
constexpr MicFormatName mic_formats[] = {
    {PA_SAMPLE_S16LE, MicSampleFormat::I16, "I16"},    {PA_SAMPLE_FLOAT32LE, MicSampleFormat::F32, "F32"},
    {PA_SAMPLE_U8, MicSampleFormat::Other, "U8"},      {PA_SAMPLE_S24LE, MicSampleFormat::Other, "I24"},
    {PA_SAMPLE_S24_32LE, MicSampleFormat::Other, "I24"}, {PA_SAMPLE_S32LE, MicSampleFormat::Other, "I32"},
};

MicConfig mic_config_of(const pa_sample_spec& spec) {
  // Starts as Other with the library's name, which is what a format absent from the table keeps.
  MicConfig config{MicSampleFormat::Other, pa().sample_format_to_string(spec.format), spec.channels, spec.rate};
  for (const auto& f : mic_formats) {
    if (f.format == spec.format) {
      config.format = f.kind;
      config.format_name = f.name;
    }
  }
  return config;
}

// The library's callbacks hold a plain `this`, so the object must stay at one address from
// connect() until its destructor. The callbacks run on the loop thread with the loop's lock held;
// other threads take that lock to touch the stream.
class PulseMicStream : public MicStream {
 public:
  PulseMicStream(std::shared_ptr<ThreadedConnection> connection, MicDataCallback on_data, MicErrorCallback on_error)
      : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseMicStream() override {
    if (!stream_) return;
    ThreadedConnection::Lock lock(*connection_);
    // With the lock held no callback is running, and clearing both first keeps the disconnect from
    // calling into an object that is being destroyed.
    pa().stream_set_read_callback(stream_, nullptr, nullptr);
    pa().stream_set_state_callback(stream_, nullptr, nullptr);
    pa().stream_disconnect(stream_);
    pa().stream_unref(stream_);
  }

  // With the connection locked.
  std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& spec) {
    frame_bytes_ = pa().frame_size(&spec);
    stream_ = pa().stream_new(connection_->context(), "microphone", &spec, nullptr);
    if (!stream_) return std::unexpected(error_text(connection_->context()));
    pa().stream_set_state_callback(stream_, &PulseMicStream::on_state, this);
    pa().stream_set_read_callback(stream_, &PulseMicStream::on_read, this);
    const auto attr = record_buffer(spec, std::nullopt);
    // Starts paused, so no samples reach the data callback before play(), while the buffer and
    // latency are already settled.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa().stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return std::unexpected(error_text(connection_->context()));
    // Sleeps until on_state() signals; a failure here is returned rather than sent to on_error_.
    for (;;) {
      const auto s = pa().stream_get_state(stream_);
      if (s == PA_STREAM_READY) return {};
      if (stream_gone(s)) return std::unexpected(error_text(connection_->context()));
      pa().threaded_mainloop_wait(connection_->loop());
    }
  }

  std::expected<void, std::string> play() override {
    ThreadedConnection::Lock lock(*connection_);
    // A cork value of 0 resumes the stream; on_success() only wakes the wait.
    auto* op = pa().stream_cork(stream_, 0, &PulseMicStream::on_success, connection_->loop());
    if (!op || !connection_->wait_for(op)) return std::unexpected(error_text(connection_->context()));
    return {};
  }

 private:
  static void on_success(pa_stream*, int, void* loop) {
    pa().threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static void on_state(pa_stream* s, void* self) {
    auto* stream = static_cast<PulseMicStream*>(self);
    // Reports a failure only if the stream had been ready: creating to failed is left to
    // connect(), ready to failed calls on_error_. This is why running_ is updated after the test.
    if (pa().stream_get_state(s) == PA_STREAM_FAILED && stream->running_)
      stream->on_error_(error_text(stream->connection_->context()));
    stream->running_ = pa().stream_get_state(s) == PA_STREAM_READY;
    pa().threaded_mainloop_signal(stream->connection_->loop(), 0);
  }

  // Runs on the main loop's thread: the stream thread.
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* stream = static_cast<PulseMicStream*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // One callback may stand for several fragments, so it reads until none is left. A hole has a
    // size but no data, and it too must be dropped to move on.
    while (pa().stream_readable_size(s) > 0 && pa().stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      // Passes on whole frames only: with 4-byte frames, 1923 bytes become 1920.
      stream->deliver(static_cast<const std::byte*>(data), bytes - bytes % stream->frame_bytes_);
      pa().stream_drop(s);
    }
  }

  // A hole in the stream (no data) is delivered as silence.
  void deliver(const std::byte* data, std::size_t bytes) {
    // The callback type held in on_data_ decides how the bytes are read: 1920 bytes are 960
    // samples as 16-bit integers, or 480 as floats.
    std::visit(
        [&](auto& callback) {
          using Fn = std::decay_t<decltype(callback)>;
          using Sample = std::conditional_t<std::is_same_v<Fn, MicI16Callback>, std::int16_t, float>;
          // Filled with zeros first, so a hole without data stays silent. The vector is reused
          // between calls, so the callback's span is good only while the callback runs.
          samples_of<Sample>().assign(bytes / sizeof(Sample), Sample{});
          if (data) std::memcpy(samples_of<Sample>().data(), data, bytes / sizeof(Sample) * sizeof(Sample));
          callback(std::span<const Sample>(samples_of<Sample>()));
        },
        on_data_);
  }

  template <class Sample>
  std::vector<Sample>& samples_of() {
    if constexpr (std::is_same_v<Sample, float>) return f32_;
    else return i16_;
  }

  std::shared_ptr<ThreadedConnection> connection_;
  MicDataCallback on_data_;
  MicErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 2;
  bool running_ = false;
  std::vector<std::int16_t> i16_;
  std::vector<float> f32_;
};

class PulseMicDevice : public MicDevice {
 public:
  PulseMicDevice(std::shared_ptr<ThreadedConnection> connection, std::string source, pa_sample_spec spec)
      : connection_(std::move(connection)), source_(std::move(source)), spec_(spec) {}

  std::expected<MicConfig, std::string> default_input_config() override { return mic_config_of(spec_); }

  // Connects with the source's own format and leaves the given config unused, so the callback type
  // has to suit what default_input_config() reports.
  std::expected<std::unique_ptr<MicStream>, std::string> build_input_stream(const MicConfig&, MicDataCallback on_data,
                                                                           MicErrorCallback on_error) override {
    auto stream = std::make_unique<PulseMicStream>(connection_, std::move(on_data), std::move(on_error));
    std::expected<void, std::string> connected;
    {
      // The lock ends with this block, so after a failed connect the stream's destructor takes it
      // afresh.
      ThreadedConnection::Lock lock(*connection_);
      connected = stream->connect(source_, spec_);
    }
    if (!connected) return std::unexpected(connected.error());
    return stream;
  }

 private:
  std::shared_ptr<ThreadedConnection> connection_;
  std::string source_;
  pa_sample_spec spec_;
};

class PulseMicBackend : public MicBackend {
 public:
  // Null stands for each way of having no usable microphone: no server, no default source, a
  // failed lookup or a monitor as the default.
  std::unique_ptr<MicDevice> default_input_device() override {
    auto connection = ThreadedConnection::open();
    if (!connection) return nullptr;
    // Declared after `connection`, so on an early return it is released before the connection's
    // destructor stops the loop.
    ThreadedConnection::Lock lock(*connection);
    // The loop thread writes into this local while the wait sleeps; the lock and the wait for the
    // operation's end make it readable afterwards.
    ServerInfoRequest server{connection->loop(), {}};
    if (!connection->wait_for(pa().context_get_server_info(connection->context(), signal_loop, &server)) ||
        server.names.second.empty())
      return nullptr;
    SourceInfoRequest request{connection->loop(), {}};
    request.source.name = server.names.second;
    if (!connection->wait_for(
            pa().context_get_source_info_by_name(connection->context(), request.source.name.c_str(), on_source_info, &request)) ||
        !request.source.done)
      return nullptr;
    // A monitor as the default source would mix system sound with itself.
    if (request.source.is_monitor) return nullptr;
    return std::make_unique<PulseMicDevice>(connection, request.source.name, request.source.spec);
  }
};

}  // namespace

// Making a backend neither loads the library nor connects; that happens when a device is asked
// for.
std::shared_ptr<LoopbackBackend> make_loopback_backend() { return std::make_shared<PulseLoopbackBackend>(); }
std::shared_ptr<MicBackend> make_mic_backend() { return std::make_shared<PulseMicBackend>(); }

}  // namespace kw::platform::pulse
