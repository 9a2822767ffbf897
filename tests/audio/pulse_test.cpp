// Capture against a real (private) PulseAudio daemon: speech played into the null sink, or
// written into the pipe source, comes out as 16 kHz audio that matches the same speech
// resampled by sox.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "audio/capture.hpp"
#include "core/app_core.hpp"
#include "core/audio_source.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "private_pulse.hpp"
#include "shell/fake/recording_app_handle.hpp"

using namespace kw;
using namespace kw::audio;
using namespace std::chrono_literals;

namespace {

std::vector<std::int16_t> read_raw(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::size_t onset(const std::vector<std::int16_t>& x) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i]) > 1000) return i;
  return 0;
}

// Peak normalised cross-correlation of the reference within the capture, near the lag at
// which both start to sound.
double peak_correlation(const std::vector<std::int16_t>& captured, const std::vector<std::int16_t>& reference) {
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

std::vector<std::int16_t> drain(AudioReceiver& rx) {
  std::vector<std::int16_t> all;
  AudioChunk c;
  while (rx.try_recv(c) == RecvStatus::Item) all.insert(all.end(), c.begin(), c.end());
  return all;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.started());
    use_capture_devices({platform::pulse::make_loopback_backend(), platform::pulse::make_mic_backend(), {}});
    const auto dir = pulse_.dir().string();
    ASSERT_TRUE(test::PrivatePulse::run("espeak-ng -w " + dir + "/speech.wav 'Hello, this is a capture test.'"));
    ASSERT_TRUE(test::PrivatePulse::run("sox " + dir + "/speech.wav -r 16000 -c 1 -b 16 -e signed -t raw " + dir +
                                        "/reference.raw"));
    reference_ = read_raw(pulse_.dir() / "reference.raw");
    ASSERT_GT(reference_.size(), 16000u);
  }

  void play_into_sink() { ASSERT_TRUE(test::PrivatePulse::run("paplay --latency-msec=200 " + pulse_.dir().string() + "/speech.wav")); }

  void speak_into_mic() {
    const auto dir = pulse_.dir().string();
    ASSERT_TRUE(test::PrivatePulse::run("sox " + dir + "/speech.wav -r 44100 -c 1 -b 16 -e signed -t raw " + dir +
                                        "/mic.fifo"));
  }

  test::PrivatePulse pulse_;
  std::vector<std::int16_t> reference_;
};

}  // namespace

TEST_F(PulseCapture, LoopbackOfTheDefaultSinkMatchesTheSpeech) {
  auto [tx, rx] = audio_channel();
  auto capture = start_capture(AudioSource::System, std::move(tx));
  ASSERT_TRUE(capture) << capture.error();
  play_into_sink();
  std::this_thread::sleep_for(300ms);
  stop_capture(std::move(*capture));
  const auto captured = drain(rx);
  EXPECT_GE(peak_correlation(captured, reference_), 0.8);
}

TEST_F(PulseCapture, MicrophoneMatchesTheSpeech) {
  auto [tx, rx] = audio_channel();
  auto capture = start_capture(AudioSource::Mic, std::move(tx));
  ASSERT_TRUE(capture) << capture.error();
  speak_into_mic();
  std::this_thread::sleep_for(1200ms);  // the pipe still holds up to 64 KiB, read in real time
  stop_capture(std::move(*capture));
  const auto captured = drain(rx);
  EXPECT_GE(peak_correlation(captured, reference_), 0.8);
}

TEST_F(PulseCapture, AMonitorAsDefaultSourceIsNoMicrophone) {
  ASSERT_TRUE(test::PrivatePulse::run("pactl set-default-source kw_speakers.monitor"));
  auto [tx, rx] = audio_channel();
  EXPECT_EQ(start_capture(AudioSource::Mic, tx).error(), "#no-mic");
  auto both = start_capture(AudioSource::Both, tx);
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->loopback && !both->mic && both->task);
  stop_capture(std::move(*both));
}

TEST_F(PulseCapture, SourceSwitchWhileCapturing) {
  core::AppCore core;
  auto handle = std::make_shared<shell::fake::RecordingAppHandle>();
  core::attach_app(core, handle);
  auto [tx, rx] = audio_channel();
  core.audio_tx.set(tx);
  auto capture = start_capture(AudioSource::System, tx);
  ASSERT_TRUE(capture) << capture.error();
  core.audio_capture.lock()->emplace(std::move(*capture));
  std::this_thread::sleep_for(500ms);  // an idle sink sends nothing: silence fills from 300 ms
  EXPECT_FALSE(drain(rx).empty());

  runtime().block_on(core::set_audio_source(core, "both"));
  {
    auto cell = core.audio_capture.lock();
    ASSERT_TRUE(cell->has_value());
    EXPECT_TRUE((*cell)->loopback && (*cell)->mic && (*cell)->task);
  }
  std::thread mic([&] { speak_into_mic(); });
  play_into_sink();
  mic.join();
  std::this_thread::sleep_for(1500ms);  // the mixer holds a side for at most a second
  {
    auto cell = core.audio_capture.lock();
    stop_capture(std::move(**cell));
    cell->reset();
  }
  EXPECT_GE(peak_correlation(drain(rx), reference_), 0.5);  // speech and its echo from the mic, mixed
  EXPECT_TRUE(handle->events().empty());
}
