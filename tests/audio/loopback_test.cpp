/*
 * Runs the loopback capture thread against a scripted audio backend and checks what comes out of
 * its channel. A test queues streams, packets, idle cycles and errors on the backend, starts the
 * thread with the sending end of an audio channel, then reads 16 kHz mono chunks from the
 * receiving end. Timing comes either from the backend's virtual clock, which makes silence counts
 * exact, or from the real defaults. Tests join the thread before they read the backend's stop
 * count, except where they wait for that count itself.
 */
#include "audio/loopback.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/fake/scripted_audio.hpp"

using namespace kw;
using namespace kw::audio;
using namespace kw::platform;
using namespace std::chrono_literals;
namespace fake = kw::platform::fake;

namespace {

// At 16 kHz mono the resampling ratio is 1, so each input sample gives one output sample and chunk
// sizes equal packet sizes. Output is still one sample late.
const MixFormat mono16k{SampleType::Integer, "integer", 16, 1, 16000};

// A constant signal makes its origin readable at the far end: scaling and truncation turn 1000
// into 999, 2000 into 1999 and 3000 into 2999.
fake::ScriptedPacket tone(std::size_t frames, std::int16_t value = 1000) {
  return fake::i16_packet(std::vector<std::int16_t>(frames, value), 1);
}

// Each step ends one drain without a packet, so under the virtual clock n steps make a gap of n ×
// 10 ms.
void add_idle_cycles(std::vector<fake::StreamStep>& steps, int n) {
  for (int i = 0; i < n; ++i) steps.emplace_back(fake::CycleEnd{});
}

// Real waits shrink to 1 ms while gaps are measured on the backend's own clock, so tests run fast
// without changing how much silence is due.
LoopbackTiming fast_timing(const fake::ScriptedLoopback& backend) {
  LoopbackTiming t;
  t.cycle = 1ms;
  t.reopen_wait = 1ms;
  t.now = backend.virtual_clock();
  return t;
}

// Everything the channel receives until it closes (or nothing more comes for a while).
std::vector<AudioChunk> collect(AudioReceiver& rx, std::size_t at_least_samples, std::chrono::seconds limit = 5s) {
  std::vector<AudioChunk> chunks;
  std::size_t total = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Chunks are kept whole, so the total may pass the wanted count. On timeout or a closed channel
  // the caller gets whatever came, and has to check the size itself.
  while (total < at_least_samples && std::chrono::steady_clock::now() < end) {
    AudioChunk c;
    // The short wait lets the loop look at its deadline again even when nothing arrives.
    const auto status = rx.recv_for(50ms, c);
    if (status == RecvStatus::Closed) break;
    if (status == RecvStatus::Item) {
      total += c.size();
      chunks.push_back(std::move(c));
    }
  }
  return chunks;
}

// Only chunks that are zero throughout count; a single non-zero sample excludes the whole chunk.
std::size_t zero_samples(const std::vector<AudioChunk>& chunks) {
  std::size_t n = 0;
  for (const auto& c : chunks)
    if (std::all_of(c.begin(), c.end(), [](auto s) { return s == 0; })) n += c.size();
  return n;
}

// The send result is ignored because the thread may already have ended. Call this once per handle,
// since a joined thread can't be joined again.
void stop(LoopbackHandle& h) {
  (void)h.stop_tx.send(Signal{});
  h.thread.join();
}

}  // namespace

TEST(LoopbackFormat, SampleKinds) {
  struct Case {
    // Sample type and width decide together: 16 bits is accepted as integer but refused as float.
    // The label serves the error text, as "s16be" shows.
    MixFormat format;
    std::optional<SampleKind> kind;
    std::string error;
  } cases[] = {
      {{SampleType::Integer, "integer", 16, 2, 44100}, SampleKind::I16, ""},
      {{SampleType::Integer, "integer", 32, 2, 44100}, SampleKind::I32, ""},
      {{SampleType::Float, "float", 32, 2, 48000}, SampleKind::F32, ""},
      {{SampleType::Integer, "integer", 24, 2, 48000}, std::nullopt, "unsupported mix format: integer 24-bit"},
      {{SampleType::Integer, "integer", 8, 1, 8000}, std::nullopt, "unsupported mix format: integer 8-bit"},
      {{SampleType::Float, "float", 16, 2, 48000}, std::nullopt, "unsupported mix format: float 16-bit"},
      {{SampleType::Other, "s16be", 16, 2, 48000}, std::nullopt, "unsupported mix format: s16be 16-bit"},
  };
  for (const auto& c : cases) {
    const auto kind = sample_kind_of(c.format);
    if (c.kind) EXPECT_EQ(kind, *c.kind);
    else EXPECT_EQ(kind.error(), c.error);
  }
}

TEST(LoopbackThread, StartFailuresReportCaptureLoopbackFailed) {
  auto init_fails = std::make_shared<fake::ScriptedLoopback>();
  init_fails->set_init_error("no apartment");
  // Nothing is scripted here, so the very first open fails.
  auto no_device = std::make_shared<fake::ScriptedLoopback>();
  auto unsupported = std::make_shared<fake::ScriptedLoopback>();
  unsupported->script_open(fake::ScriptedStream{{SampleType::Integer, "integer", 24, 2, 48000}, {}});
  // Three different causes, in initialisation, opening and format choice, must all reach the
  // caller as the same error code.
  for (const auto& backend : {init_fails, no_device, unsupported}) {
    auto [tx, rx] = audio_channel();
    const auto started = start_loopback_thread(tx, backend, fast_timing(*backend));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "#capture-loopback-failed");
  }
}

TEST(LoopbackThread, ConvertsFloatStereoAt48k) {
  auto backend = std::make_shared<fake::ScriptedLoopback>();
  std::vector<float> stereo(480 * 2);
  // Even indices are the first channel, so each frame holds 0.75 and 0.25 and averages to 0.5. The
  // 480 frames at ratio 3 give 160 samples.
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 ? 0.25f : 0.75f);
  backend->script_open(fake::ScriptedStream{{SampleType::Float, "float", 32, 2, 48000},
                                            {fake::f32_packet(stereo, 2), fake::f32_packet(stereo, 2)}});
  auto [tx, rx] = audio_channel();
  auto handle = start_loopback_thread(std::move(tx), backend, fast_timing(*backend));
  ASSERT_TRUE(handle);
  auto chunks = collect(rx, 320);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 160u);
  EXPECT_EQ(chunks[1].size(), 160u);
  EXPECT_NEAR(chunks[1][100], 0.5 * 32767, 200);  // the low-pass has settled on the downmixed 0.5
  stop(*handle);
}

// Virtual time: one cycle of 10 ms per drain, so the counts are exact.
TEST(LoopbackThread, SilenceFillsOnlyGapsFrom300ms) {
  auto backend = std::make_shared<fake::ScriptedLoopback>();
  std::vector<fake::StreamStep> steps;
  steps.emplace_back(tone(160));
  // This gap stays below 300 ms, so the second tone must follow the first directly, as chunk 1.
  add_idle_cycles(steps, 25);  // 250 ms
  steps.push_back(tone(160));
  steps.push_back(fake::silent_packet(160));  // silent packets are audio, not a gap
  steps.push_back(fake::CycleEnd{});
  // These packets span 400 ms of virtual time. If silent packets counted as a gap, a fill would
  // show up among chunks 2 to 42.
  for (int i = 0; i < 40; ++i) {
    steps.push_back(fake::silent_packet(160));
    steps.push_back(fake::CycleEnd{});
  }
  add_idle_cycles(steps, 100);  // 1 s
  steps.push_back(tone(160, 2000));
  backend->script_open(fake::ScriptedStream{mono16k, std::move(steps)});

  auto [tx, rx] = audio_channel();
  auto handle = start_loopback_thread(std::move(tx), backend, fast_timing(*backend));
  ASSERT_TRUE(handle);
  std::vector<AudioChunk> chunks;
  // The bound ends the loop if the closing tone never shows up.
  while (chunks.size() < 1000) {
    AudioChunk c;
    ASSERT_EQ(rx.recv_for(5s, c), RecvStatus::Item);
    const bool last = c.back() == 1999;  // 2000 × 2⁻¹⁵ × 32767, truncated
    chunks.push_back(std::move(c));
    if (last) break;
  }
  stop(*handle);

  // tone, tone, 41 silent packets, then the fill of the long gap, then the last tone
  ASSERT_GE(chunks.size(), 44u);
  for (int i = 2; i < 43; ++i) EXPECT_EQ(chunks[i].size(), 160u) << i;
  EXPECT_EQ(chunks[43].size(), 4800u);  // first fill: 300 ms × 16
  std::size_t fill = 0;
  // The last chunk is the closing tone, so it is left out of the sum.
  for (std::size_t i = 43; i + 1 < chunks.size(); ++i) {
    fill += chunks[i].size();
    if (i > 43) {
      // Once the gap has passed the threshold, each further cycle adds its own 10 ms, which is 160
      // samples.
      EXPECT_EQ(chunks[i].size(), 160u);
    }
  }
  // 4800 for the first 300 ms plus 70 × 160 for the other 700 ms makes 16000. One cycle either way
  // is tolerated.
  EXPECT_NEAR(static_cast<double>(fill), 16000.0, 160.0);
}

// The real cycle and fill delay: after a stretch without packets zeros arrive.
TEST(LoopbackThread, SilenceFillWithRealTimings) {
  auto backend = std::make_shared<fake::ScriptedLoopback>();
  backend->script_open(fake::ScriptedStream{mono16k, {tone(160)}});
  auto [tx, rx] = audio_channel();
  auto handle = start_loopback_thread(std::move(tx), backend);
  ASSERT_TRUE(handle);
  AudioChunk first, fill;
  ASSERT_EQ(rx.recv_for(5s, first), RecvStatus::Item);
  ASSERT_EQ(rx.recv_for(5s, fill), RecvStatus::Item);
  // A real clock can overshoot the 300 ms, so this is a lower bound. Fills are whole milliseconds
  // of 16 samples, hence the remainder check.
  EXPECT_GE(fill.size(), 4800u);
  EXPECT_EQ(fill.size() % 16, 0u);
  EXPECT_EQ(zero_samples({fill}), fill.size());
  stop(*handle);
}

// The real reopen wait: two failed reopens, the third succeeds on the same channel.
TEST(LoopbackThread, ReopensOnTheThirdTry) {
  auto backend = std::make_shared<fake::ScriptedLoopback>();
  backend->script_open(fake::ScriptedStream{mono16k, {tone(160), fake::StreamError{"device lost"}}});
  // A string in place of a stream makes that open attempt fail with this message.
  backend->script_open(std::string("default render device: none"));
  backend->script_open(std::string("default render device: none"));
  backend->script_open(fake::ScriptedStream{mono16k, {tone(320, 3000)}});
  auto [tx, rx] = audio_channel();
  LoopbackTiming timing;  // 300 ms between attempts
  auto handle = start_loopback_thread(std::move(tx), backend, timing);
  ASSERT_TRUE(handle);
  const auto chunks = collect(rx, 160 + 320);
  // Exactly two chunks also means that no zeros are sent for the time spent reopening.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].size(), 320u);  // a new resampler: its first sample is 0 again
  EXPECT_EQ(chunks[1][0], 0);
  EXPECT_EQ(chunks[1][1], 2999);
  // The first open, two failed reopens and the one that worked.
  EXPECT_EQ(backend->open_attempts(), 4u);
  stop(*handle);
  EXPECT_EQ(backend->stops(), 2u);  // stopped at the error, and the reopened stream at the end
}

TEST(LoopbackThread, GivesUpAfterFiftyReopens) {
  auto backend = std::make_shared<fake::ScriptedLoopback>();
  backend->script_open(fake::ScriptedStream{mono16k, {fake::StreamError{"device lost"}}});
  auto [tx, rx] = audio_channel();
  auto handle = start_loopback_thread(std::move(tx), backend, fast_timing(*backend));
  // Starting succeeds because the first open worked; the device is lost only afterwards, and every
  // reopen fails for want of a script.
  ASSERT_TRUE(handle);
  AudioChunk ignored;
  EXPECT_EQ(rx.recv_for(10s, ignored), RecvStatus::Closed);  // the thread ended by itself
  EXPECT_EQ(backend->open_attempts(), 1u + 50u);
  stop(*handle);  // a stop after the end is harmless
}

TEST(LoopbackThread, StopDuringAReopenWaitEndsAtOnce) {
  auto backend = std::make_shared<fake::ScriptedLoopback>();
  backend->script_open(fake::ScriptedStream{mono16k, {fake::StreamError{"device lost"}}});
  auto [tx, rx] = audio_channel();
  LoopbackTiming timing;
  timing.reopen_wait = std::chrono::hours(1);
  auto handle = start_loopback_thread(std::move(tx), backend, timing);
  ASSERT_TRUE(handle);
  // Without this wait the stop could arrive while the stream is still being read, and the reopen
  // wait would go untested.
  ASSERT_TRUE(backend->wait_for_stops(1, 5s));  // the error stopped the stream: now in the wait
  stop(*handle);                                // would hang for an hour without the stop
  EXPECT_EQ(backend->open_attempts(), 1u);
}

TEST(LoopbackThread, EndsWhenTheReceiverIsGone) {
  auto backend = std::make_shared<fake::ScriptedLoopback>();
  backend->script_open(fake::ScriptedStream{mono16k, {}});
  auto [tx, rx] = audio_channel();
  auto handle = start_loopback_thread(std::move(tx), backend, fast_timing(*backend));
  ASSERT_TRUE(handle);
  { auto gone = std::move(rx); }
  // Pushed only after the receiver is destroyed, so this packet can't be delivered.
  backend->push(tone(160));
  handle->thread.join();  // ends by itself on the failed send
  // The stream is stopped on this way out too, though nobody sent a stop signal.
  EXPECT_EQ(backend->stops(), 1u);
}
