/*
 * Checks that changing the audio source while listening replaces the running capture but keeps the
 * channel, so the receiver goes on without noticing. Scripted loopback and microphone devices
 * stand in for real ones, and a recording handle shows which events the change sent. The cases
 * cover a change while idle, a successful swap, a failed start and a stop that arrives in the
 * middle of a swap.
 */
#include "core/audio_source.hpp"

#include <gtest/gtest.h>

#include "core/app_core.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "shell/fake/recording_app_handle.hpp"

using namespace kw;
using namespace kw::core;
using namespace std::chrono_literals;
namespace fake = kw::platform::fake;

namespace {

const platform::MixFormat mono16k{platform::SampleType::Integer, "integer", 16, 1, 16000};

struct Listening {
  std::shared_ptr<fake::ScriptedLoopback> loopback = std::make_shared<fake::ScriptedLoopback>();
  std::shared_ptr<fake::ScriptedMic> mic = std::make_shared<fake::ScriptedMic>();
  std::shared_ptr<shell::fake::RecordingAppHandle> handle = std::make_shared<shell::fake::RecordingAppHandle>();
  AppCore core;
  audio::AudioReceiver relay_rx;

  Listening() {
    audio::use_capture_devices({loopback, mic, {}});
    attach_app(core, handle);
  }

  // What start_listening leaves behind: the channel in `audio_tx` and a running capture.
  void start(audio::AudioSource source) {
    auto [tx, rx] = audio::audio_channel();
    relay_rx = std::move(rx);
    core.audio_tx.set(tx);
    // Only sources that use the loopback need a stream scripted for it, and this must happen
    // before the capture opens it.
    if (source != audio::AudioSource::Mic) loopback->script_open(fake::ScriptedStream{mono16k, {}});
    auto capture = audio::start_capture(source, tx);
    ASSERT_TRUE(capture);
    core.audio_capture.lock()->emplace(std::move(*capture));
  }

  void set(const std::string& source) { EXPECT_TRUE(runtime().block_on(set_audio_source(core, source))); }

  audio::AudioChunk next_chunk() {
    audio::AudioChunk c;
    EXPECT_EQ(relay_rx.recv_for(5s, c), RecvStatus::Item);
    return c;
  }

  // A test may end with a capture still running. It is stopped here, before the members it works
  // with are destroyed.
  ~Listening() {
    if (auto cell = core.audio_capture.lock(); *cell) {
      audio::stop_capture(std::move(**cell));
      cell->reset();
    }
  }
};

}  // namespace

TEST(SetAudioSource, WhileNotListeningOnlyStores) {
  Listening l;
  l.set("mic");
  EXPECT_EQ(l.core.audio_source.get(), audio::AudioSource::Mic);
  // Mic was stored just before, so the check below shows that an unknown text falls back to System
  // and does not keep the old value.
  l.set("Both");  // not one of the three texts
  EXPECT_EQ(l.core.audio_source.get(), audio::AudioSource::System);
  EXPECT_FALSE(l.core.audio_capture.lock()->has_value());
  EXPECT_EQ(l.loopback->open_attempts(), 0u);
  EXPECT_TRUE(l.handle->events().empty());
}

TEST(SetAudioSource, SwapsTheCaptureOnTheSameChannel) {
  Listening l;
  l.start(audio::AudioSource::System);
  l.set("mic");
  EXPECT_EQ(l.loopback->stops(), 1u);  // the old capture was stopped
  {
    auto cell = l.core.audio_capture.lock();
    ASSERT_TRUE(cell->has_value());
    EXPECT_TRUE((*cell)->mic && !(*cell)->loopback && !(*cell)->task);
  }
  const audio::AudioChunk voice{100, 200, 300};
  EXPECT_TRUE(l.mic->deliver(std::span<const std::int16_t>(voice)));
  EXPECT_EQ(l.next_chunk().size(), 3u);  // the relay's receiver carries on

  l.set("mic");  // the same source restarts all the same
  EXPECT_EQ(l.mic->streams_dropped(), 1u);
  EXPECT_TRUE(l.mic->playing());
  EXPECT_TRUE(l.handle->events().empty());
}

TEST(SetAudioSource, AFailedSwapLeavesTheCellEmptyAndReportsRelayError) {
  Listening l;
  l.start(audio::AudioSource::System);
  l.mic->set_no_device();
  l.set("mic");
  EXPECT_FALSE(l.core.audio_capture.lock()->has_value());
  // The payload is JSON, hence the quotes inside the string.
  EXPECT_EQ(l.handle->events(), (std::vector<shell::fake::EmittedEvent>{{"relay-error", "\"#no-mic\""}}));

  // Three mono samples in, three out: the chunk arrives at the receiver made by start(), so the
  // channel outlived the failed swap.
  l.loopback->script_open(fake::ScriptedStream{mono16k, {fake::i16_packet({7, 7, 7}, 1)}});
  l.set("system");  // a later swap can start again
  EXPECT_TRUE(l.core.audio_capture.lock()->has_value());
  EXPECT_EQ(l.next_chunk().size(), 3u);
}

// A stop that takes the session's channel while the swap is starting the new capture: the
// new capture must not be left running.
TEST(SetAudioSource, AStopDuringTheSwapStopsTheNewCapture) {
  Listening l;
  l.start(audio::AudioSource::System);
  // The hook runs when the new capture asks for its device and empties audio_tx, as a stop would,
  // so the swap must notice that the channel has gone.
  l.mic->on_device_request([&] { l.core.audio_tx.lock()->reset(); });
  l.set("mic");
  EXPECT_FALSE(l.core.audio_capture.lock()->has_value());
  EXPECT_FALSE(l.mic->playing());
  // One dropped stream shows that the microphone was really opened and then closed again, not
  // merely never started.
  EXPECT_EQ(l.mic->streams_dropped(), 1u);
}
