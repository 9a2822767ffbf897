#pragma once
// Microphone capture: a thread opens the default input device's stream and waits for its
// stop message; the samples are converted on the stream's own thread, in its data callback.
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "audio/loopback.hpp"
#include "platform/audio_devices.hpp"

namespace kw::audio {

// What the starter keeps of a running microphone thread. Dropping it stops the thread:
// one stop message, then a join.
class MicHandle {
 public:
  MicHandle(StopSender stop, std::thread thread) : stop_tx_(std::move(stop)), thread_(std::move(thread)) {}
  MicHandle(MicHandle&&) noexcept = default;
  MicHandle& operator=(MicHandle&&) = delete;
  ~MicHandle();

 private:
  StopSender stop_tx_;
  std::thread thread_;
};

// Converts one stream's buffers to service-format chunks and sends them; owned by the stream.
class MicConverter {
 public:
  MicConverter(double rate, unsigned channels, AudioSender tx);
  void operator()(std::span<const std::int16_t> samples);
  void operator()(std::span<const float> samples);

 private:
  void send(std::vector<float> samples);

  Resampler resampler_;
  unsigned channels_;
  AudioSender tx_;
};

// Blocks until the thread has reported its start-up.
std::expected<MicHandle, std::string> start_mic_thread(AudioSender tx, std::shared_ptr<platform::MicBackend> backend);

void mic_thread(ReportSender report, StopReceiver stop_rx, AudioSender tx, std::shared_ptr<platform::MicBackend> backend);

void mic_error_callback(const std::string& error);

}  // namespace kw::audio
