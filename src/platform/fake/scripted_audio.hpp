#pragma once
// Scripted doubles of the audio devices, for tests and benchmarks.
//
// ScriptedLoopback: every open attempt takes the next scripted outcome (an error text or a
// stream with its steps); when the script has run out, opens fail. A stream hands out its
// queued packets; a `CycleEnd` step, or an empty queue, ends the capture thread's drain. Its
// virtual clock advances one cycle at every drain that ends, so gap tests need no real time.
//
// ScriptedMic: a device (or none), its configuration and the failures to script; once a
// stream plays, `deliver` calls its data callback on the calling thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_devices.hpp"

namespace kw::platform::fake {

struct ScriptedPacket {
  std::vector<std::byte> bytes;
  std::size_t frames = 0;
  bool silent = false;
};
struct CycleEnd {};
struct StreamError {
  std::string text;
};
using StreamStep = std::variant<ScriptedPacket, CycleEnd, StreamError>;

ScriptedPacket i16_packet(const std::vector<std::int16_t>& interleaved, unsigned channels);
ScriptedPacket f32_packet(const std::vector<float>& interleaved, unsigned channels);
ScriptedPacket silent_packet(std::size_t frames);

struct ScriptedStream {
  MixFormat format;
  std::vector<StreamStep> steps;
};
using OpenOutcome = std::variant<std::string, ScriptedStream>;

class ScriptedLoopback : public LoopbackBackend {
 public:
  explicit ScriptedLoopback(std::chrono::milliseconds cycle = std::chrono::milliseconds(10));

  void set_init_error(std::string text);
  void script_open(OpenOutcome outcome);
  // Appends to the stream opened last (from any thread).
  void push(StreamStep step);
  // Runs on the capture thread each time a packet with frames is handed to it: to note the
  // moment, or to feed another source in step.
  void on_hand_over(std::function<void()> hook);

  std::size_t open_attempts() const;
  std::size_t stops() const;
  // Waits (up to `limit`) until `stops()` reaches `count`.
  bool wait_for_stops(std::size_t count, std::chrono::milliseconds limit) const;
  std::function<std::chrono::steady_clock::time_point()> virtual_clock() const;

  std::expected<void, std::string> init_thread() override;
  std::expected<std::unique_ptr<LoopbackDevice>, std::string> default_device() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class ScriptedMic : public MicBackend {
 public:
  ScriptedMic();

  void set_no_device();
  void set_config(std::expected<MicConfig, std::string> config);
  void set_build_error(std::string text);
  void set_play_error(std::string text);
  // Runs on the capture thread when the device is asked for (to interleave a test's steps).
  void on_device_request(std::function<void()> hook);
  // Runs on the stream's owner thread as a stream is dropped (to hold a capture's stop).
  void on_stream_drop(std::function<void()> hook);

  // Calls the playing stream's callback; false when no stream plays or the type differs.
  bool deliver(std::span<const std::int16_t> samples);
  bool deliver(std::span<const float> samples);
  void raise_error(const std::string& text);

  bool playing() const;
  std::size_t streams_dropped() const;
  bool wait_until_playing(std::chrono::milliseconds limit) const;

  std::unique_ptr<MicDevice> default_input_device() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kw::platform::fake
