/*
 * Checks the microphone thread with a scripted device that hands buffers to the stream on demand.
 * Starting either returns a handle or an error text naming the step that failed; after that, each
 * delivered buffer becomes a 16 kHz mono chunk on the channel. The handle owns the stream, so its
 * lifetime decides how long capture runs.
 */
#include "audio/mic.hpp"

#include <gtest/gtest.h>

#include "platform/fake/scripted_audio.hpp"

using namespace kw;
using namespace kw::audio;
using namespace kw::platform;
using namespace std::chrono_literals;
namespace fake = kw::platform::fake;

// Each case breaks one step of the start: finding the device, reading its config, accepting the
// format, building the stream, playing it. Causes from the device are appended to the step's own
// prefix.
TEST(MicThread, StartFailures) {
  struct Case {
    const char* what;
    std::function<void(fake::ScriptedMic&)> script;
    std::string error;
  } cases[] = {
      {"no device", [](auto& m) { m.set_no_device(); }, "#no-mic"},
      {"no config", [](auto& m) { m.set_config(std::unexpected("device busy")); }, "mic config: device busy"},
      {"24-bit", [](auto& m) { m.set_config(MicConfig{MicSampleFormat::Other, "I24", 2, 48000}); },
       "unsupported mic format I24"},
      {"build", [](auto& m) { m.set_build_error("no stream"); }, "mic open failed: no stream"},
      {"play", [](auto& m) { m.set_play_error("refused"); }, "mic start failed: refused"},
  };
  for (const auto& c : cases) {
    auto mic = std::make_shared<fake::ScriptedMic>();
    c.script(*mic);
    auto [tx, rx] = audio_channel();
    // The sender is moved in, leaving no copy here. Otherwise the channel would stay open and the
    // Closed check below would time out.
    const auto started = start_mic_thread(std::move(tx), mic);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    EXPECT_FALSE(mic->playing()) << c.what;
    AudioChunk ignored;
    EXPECT_EQ(rx.recv_for(5s, ignored), RecvStatus::Closed) << c.what;  // the sender went with the thread
  }
}

TEST(MicThread, FloatStereoAt48kThenStopOnDrop) {
  auto mic = std::make_shared<fake::ScriptedMic>();
  mic->set_config(MicConfig{MicSampleFormat::F32, "F32", 2, 48000});
  auto [tx, rx] = audio_channel();
  {
    auto handle = start_mic_thread(std::move(tx), mic);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(mic->playing());
    const std::vector<float> buffer(480 * 2, 0.5f);
    EXPECT_TRUE(mic->deliver(std::span<const float>(buffer)));
    AudioChunk chunk;
    ASSERT_EQ(rx.recv_for(5s, chunk), RecvStatus::Item);
    EXPECT_EQ(chunk.size(), 160u);
    mic->raise_error("overrun");  // logged; the stream goes on
    // Left unread on purpose: this chunk is still queued when the handle goes, and must be
    // received before the channel reports Closed.
    EXPECT_TRUE(mic->deliver(std::span<const float>(buffer)));
  }
  // Checked without waiting, so the handle's destructor must have stopped the stream by the time
  // it returns.
  EXPECT_FALSE(mic->playing());  // dropping the handle stopped the stream
  EXPECT_EQ(mic->streams_dropped(), 1u);
  AudioChunk chunk;
  EXPECT_EQ(rx.recv_for(5s, chunk), RecvStatus::Item);
  EXPECT_EQ(rx.recv_for(5s, chunk), RecvStatus::Closed);
}

TEST(MicThread, SixteenKilohertzIntegerAcrossBuffersAndAfterTheReceiverWent) {
  auto mic = std::make_shared<fake::ScriptedMic>();  // I16, mono, 16 kHz
  auto [tx, rx] = audio_channel();
  auto handle = start_mic_thread(std::move(tx), mic);
  ASSERT_TRUE(handle);
  const std::vector<std::int16_t> a{1000, -1000}, b{200};
  mic->deliver(std::span<const std::int16_t>(a));
  // Both buffers pass through one resampler. The first leaves -1000 as its last sample, which
  // comes out as -999 in the second chunk, while 200 is held back for a buffer that never comes.
  mic->deliver(std::span<const std::int16_t>(b));
  AudioChunk first, second;
  ASSERT_EQ(rx.recv_for(5s, first), RecvStatus::Item);
  ASSERT_EQ(rx.recv_for(5s, second), RecvStatus::Item);
  EXPECT_EQ(first, (AudioChunk{0, 999}));  // one sample late, ×2⁻¹⁵ × 32767 truncated
  EXPECT_EQ(second, (AudioChunk{-999}));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(mic->deliver(std::span<const std::int16_t>(a)));  // chunks are dropped, the stream runs on
  EXPECT_TRUE(mic->playing());
}
