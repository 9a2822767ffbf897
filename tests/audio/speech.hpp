#pragma once
// Speech for the audio tests: espeak-ng speaks a sentence into a file, sox resamples it to
// 16 kHz mono as the reference, and what a capture delivered is compared with it by peak
// normalised cross-correlation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/capture.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "private_pulse.hpp"

namespace kw::test {

inline std::vector<std::int16_t> read_raw(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

inline std::size_t onset(const std::vector<std::int16_t>& x) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i]) > 1000) return i;
  return 0;
}

// Peak normalised cross-correlation of the reference within the capture, near the lag at
// which both start to sound.
inline double peak_correlation(const std::vector<std::int16_t>& captured, const std::vector<std::int16_t>& reference) {
  if (captured.size() < reference.size()) return 0.0;
  double ref_energy = 0;
  for (auto r : reference) ref_energy += double(r) * r;
  const long guess = long(onset(captured)) - long(onset(reference));
  double best = 0;
  for (long lag = std::max(0L, guess - 1600); lag <= guess + 1600; ++lag) {
    if (std::size_t(lag) + reference.size() > captured.size()) break;
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const double c = captured[std::size_t(lag) + i];
      dot += c * reference[i];
      energy += c * c;
    }
    if (energy > 0) best = std::max(best, dot / std::sqrt(energy * ref_energy));
  }
  return best;
}

// A private PulseAudio daemon and the spoken sentence with its 16 kHz reference.
class PulseSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.started());
    audio::use_capture_devices({platform::pulse::make_loopback_backend(), platform::pulse::make_mic_backend(), {}});
    const auto dir = pulse_.dir().string();
    ASSERT_TRUE(PrivatePulse::run("espeak-ng -w " + dir + "/speech.wav 'Hello, this is a capture test.'"));
    ASSERT_TRUE(
        PrivatePulse::run("sox " + dir + "/speech.wav -r 16000 -c 1 -b 16 -e signed -t raw " + dir + "/reference.raw"));
    reference_ = read_raw(pulse_.dir() / "reference.raw");
    ASSERT_GT(reference_.size(), 16000u);
  }

  void play_into_sink() {
    ASSERT_TRUE(PrivatePulse::run("paplay --latency-msec=200 " + pulse_.dir().string() + "/speech.wav"));
  }

  void speak_into_mic() {
    const auto dir = pulse_.dir().string();
    ASSERT_TRUE(
        PrivatePulse::run("sox " + dir + "/speech.wav -r 44100 -c 1 -b 16 -e signed -t raw " + dir + "/mic.fifo"));
  }

  PrivatePulse pulse_;
  std::vector<std::int16_t> reference_;
};

}  // namespace kw::test
