#pragma once
// A scripted loopback device for the capture benchmarks that notes when it hands each packet
// to the loopback thread, and the packet those benchmarks capture: 10 ms of a 440 Hz tone at
// 48 kHz stereo float, the form a desktop's mixer commonly has.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_devices.hpp"
#include "platform/fake/scripted_audio.hpp"

namespace kw::bench {

// The moments the device handed a packet with frames to the loopback thread, in order.
class HandoverLog {
 public:
  using Clock = std::chrono::steady_clock;
  void mark() {
    std::lock_guard lock(mutex_);
    at_.push_back(Clock::now());
  }
  Clock::time_point last() const {
    std::lock_guard lock(mutex_);
    return at_.empty() ? Clock::time_point{} : at_.back();
  }
  std::vector<Clock::time_point> all() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> at_;
};

class TimedClient : public platform::LoopbackClient {
 public:
  TimedClient(std::unique_ptr<platform::LoopbackClient> inner, std::shared_ptr<HandoverLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  std::size_t buffer_frames() const override { return inner_->buffer_frames(); }
  std::expected<std::size_t, std::string> next_packet_frames() override { return inner_->next_packet_frames(); }
  std::expected<platform::LoopbackPacket, std::string> get_buffer() override {
    auto packet = inner_->get_buffer();
    if (packet && packet->frames > 0) log_->mark();
    return packet;
  }
  void release_buffer(std::size_t frames) override { inner_->release_buffer(frames); }
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<platform::LoopbackClient> inner_;
  std::shared_ptr<HandoverLog> log_;
};

class TimedDevice : public platform::LoopbackDevice {
 public:
  TimedDevice(std::unique_ptr<platform::LoopbackDevice> inner, std::shared_ptr<HandoverLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  std::expected<platform::MixFormat, std::string> mix_format() override { return inner_->mix_format(); }
  std::expected<std::unique_ptr<platform::LoopbackClient>, std::string> start(
      const platform::MixFormat& format) override {
    auto client = inner_->start(format);
    if (!client) return std::unexpected(client.error());
    return std::make_unique<TimedClient>(std::move(*client), log_);
  }

 private:
  std::unique_ptr<platform::LoopbackDevice> inner_;
  std::shared_ptr<HandoverLog> log_;
};

// The backend a capture opens: the scripted one, every hand-over noted.
class TimedBackend : public platform::LoopbackBackend {
 public:
  TimedBackend(std::shared_ptr<platform::LoopbackBackend> inner, std::shared_ptr<HandoverLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  std::expected<void, std::string> init_thread() override { return inner_->init_thread(); }
  std::expected<std::unique_ptr<platform::LoopbackDevice>, std::string> default_device() override {
    auto device = inner_->default_device();
    if (!device) return std::unexpected(device.error());
    return std::make_unique<TimedDevice>(std::move(*device), log_);
  }

 private:
  std::shared_ptr<platform::LoopbackBackend> inner_;
  std::shared_ptr<HandoverLog> log_;
};

inline const platform::MixFormat stereo_float_48k{platform::SampleType::Float, "float", 32, 2, 48000};

inline platform::fake::ScriptedPacket tone_packet() {
  std::vector<float> samples(480 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.25f * static_cast<float>(std::sin(6.283185307179586 * 440.0 * static_cast<double>(i / 2) / 48000.0));
  return platform::fake::f32_packet(samples, 2);
}

}  // namespace kw::bench
