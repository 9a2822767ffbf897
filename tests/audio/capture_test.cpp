/*
 * Tests how source names are parsed and which parts start_capture sets up, using scripted devices.
 * The blocks of the second test share one loopback and one microphone and depend on their order:
 * the microphone removed in the second block is still missing in the third.
 */
#include "audio/capture.hpp"

#include <gtest/gtest.h>

#include "platform/fake/scripted_audio.hpp"

using namespace kw;
using namespace kw::audio;
using namespace kw::platform;
using namespace std::chrono_literals;
namespace fake = kw::platform::fake;

namespace {

// Gives up after five seconds. A timeout marks the test as failed but does not stop it, so the
// caller still gets a chunk.
AudioChunk receive(AudioReceiver& rx) {
  AudioChunk c;
  EXPECT_EQ(rx.recv_for(5s, c), RecvStatus::Item);
  return c;
}

const MixFormat mono16k{SampleType::Integer, "integer", 16, 1, 16000};

}  // namespace

TEST(AudioSourceText, ParsesExactly) {
  struct Case {
    const char* text;
    AudioSource source;
  } cases[] = {{"system", AudioSource::System}, {"mic", AudioSource::Mic}, {"both", AudioSource::Both},
               {"Mic", AudioSource::System},    {"", AudioSource::System},  {"BOTH", AudioSource::System},
               {"speakers", AudioSource::System}};
  // Matching is case-sensitive, and unknown or empty text falls back to System.
  for (const auto& c : cases) EXPECT_EQ(parse_audio_source(c.text), c.source) << c.text;
  EXPECT_EQ(audio_source_name(AudioSource::Both), "Both");
}

TEST(StartCapture, SourcesAndTheBothFallback) {
  auto loopback = std::make_shared<fake::ScriptedLoopback>();
  auto mic = std::make_shared<fake::ScriptedMic>();
  CaptureDevices devices{loopback, mic, {}};
  {  // Both: loopback, microphone and the mixer
    loopback->script_open(fake::ScriptedStream{mono16k, {}});
    auto [tx, rx] = audio_channel();
    auto capture = start_capture(AudioSource::Both, tx, devices);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->loopback && capture->mic && capture->task);
    loopback->push(fake::i16_packet(AudioChunk(161, 1000), 1));
    const AudioChunk voice(161, 1000);
    mic->deliver(std::span<const std::int16_t>(voice));
    const auto mixed = receive(rx);
    EXPECT_EQ(mixed.size(), 161u);
    // Both inputs are a constant 1000, and the expected last sample is 1998, that is 999 from each
    // side added together.
    EXPECT_EQ(mixed.back(), 999 + 999);
    stop_capture(std::move(*capture));
    EXPECT_FALSE(mic->playing());
  }
  {  // Both without a microphone: system sound alone through forward_task
    mic->set_no_device();
    loopback->script_open(fake::ScriptedStream{mono16k, {fake::i16_packet(AudioChunk(50, 500), 1)}});
    auto [tx, rx] = audio_channel();
    // The sender is moved, not copied as above, so the test keeps none itself; otherwise the
    // channel could not report Closed after the stop.
    auto capture = start_capture(AudioSource::Both, std::move(tx), devices);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->loopback && !capture->mic && capture->task);
    EXPECT_EQ(receive(rx).size(), 50u);
    stop_capture(std::move(*capture));
    AudioChunk c;
    EXPECT_EQ(rx.recv_for(5s, c), RecvStatus::Closed);  // every sender has gone
  }
  {  // Mic without a microphone fails; Both with a failing loopback fails without trying the mic
    auto [tx, rx] = audio_channel();
    EXPECT_EQ(start_capture(AudioSource::Mic, tx, devices).error(), "#no-mic");
    // The microphone is missing too, so getting the loopback's error shows which failure is
    // reported first.
    EXPECT_EQ(start_capture(AudioSource::Both, tx, devices).error(), "#capture-loopback-failed");
    EXPECT_EQ(start_capture(AudioSource::System, tx, devices).error(), "#capture-loopback-failed");
  }
}
