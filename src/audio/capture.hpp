#pragma once
// Capture control: which sound is captured, and starting and stopping a capture: its
// threads and the task (audio/mix.hpp) that carries their sound to the session's channel.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/chunk.hpp"
#include "audio/loopback.hpp"
#include "audio/mic.hpp"
#include "base/runtime.hpp"

namespace kw::audio {

enum class AudioSource { System, Mic, Both };

// "mic" and "both" exactly; any other text is System.
AudioSource parse_audio_source(std::string_view text);
std::string_view audio_source_name(AudioSource source);  // "System", "Mic", "Both"

// A task on the async runtime that can be aborted from any thread. Dropping the handle
// leaves the task running.
class TaskHandle {
 public:
  void abort() const;

 private:
  friend TaskHandle spawn_abortable(Task<> task);
  TaskHandle(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

TaskHandle spawn_abortable(Task<> task);

struct AudioCapture {
  std::optional<LoopbackHandle> loopback;
  std::optional<MicHandle> mic;
  std::optional<TaskHandle> task;  // mix_task or forward_task
};

// The devices captures open: the system's (platform/backends.hpp) unless a test installed others.
struct CaptureDevices {
  std::shared_ptr<platform::LoopbackBackend> loopback;
  std::shared_ptr<platform::MicBackend> mic;
  LoopbackTiming timing;
};
CaptureDevices capture_devices();
void use_capture_devices(CaptureDevices devices);

// Blocks until every thread it starts has reported its start-up.
std::expected<AudioCapture, std::string> start_capture(AudioSource source, AudioSender tx);
std::expected<AudioCapture, std::string> start_capture(AudioSource source, AudioSender tx,
                                                       const CaptureDevices& devices);

// Blocks until the capture threads have ended.
void stop_capture(AudioCapture capture);

}  // namespace kw::audio
