#pragma once
// What the capture benchmarks note of a scripted loopback device (when it hands each packet to
// the loopback thread), and the packet they capture: 10 ms of a 440 Hz tone at 48 kHz stereo
// float, the form a desktop's mixer commonly has.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/audio_devices.hpp"
#include "platform/fake/scripted_audio.hpp"

namespace kw::bench {

// The moments the device handed a packet with frames to the loopback thread, in order
// (ScriptedLoopback::on_hand_over marks them).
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

inline const platform::MixFormat stereo_float_48k{platform::SampleType::Float, "float", 32, 2, 48000};

inline platform::fake::ScriptedPacket tone_packet() {
  std::vector<float> samples(480 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.25f * static_cast<float>(std::sin(6.283185307179586 * 440.0 * static_cast<double>(i / 2) / 48000.0));
  return platform::fake::f32_packet(samples, 2);
}

}  // namespace kw::bench
