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
#include "speech.hpp"
#include "shell/fake/recording_app_handle.hpp"

using namespace kw;
using namespace kw::audio;
using namespace std::chrono_literals;

namespace {

std::vector<std::int16_t> drain(AudioReceiver& rx) {
  std::vector<std::int16_t> all;
  AudioChunk c;
  while (rx.try_recv(c) == RecvStatus::Item) all.insert(all.end(), c.begin(), c.end());
  return all;
}

using PulseCapture = test::PulseSpeech;
using test::peak_correlation;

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
