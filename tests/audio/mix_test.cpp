/*
 * Checks how system and microphone audio are joined into one stream, and how a single source is
 * forwarded. Tests hold the outer ends of the channels: they send runs of equal samples into the
 * task and compare the chunks it sends on. Dropping a sender ends that side, and dropping the
 * output receiver or aborting ends the task.
 */
#include "audio/mix.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio/capture.hpp"

using namespace kw;
using namespace kw::audio;
using namespace std::chrono_literals;

namespace {

// A function that returns a value can't use ASSERT, so a timeout is recorded as a failure and the
// test goes on.
AudioChunk receive(AudioReceiver& rx) {
  AudioChunk c;
  EXPECT_EQ(rx.recv_for(5s, c), RecvStatus::Item);
  return c;
}

// Equal samples make each sum show what was paired, such as 100 + 10 = 110.
AudioChunk run(std::size_t n, std::int16_t value) { return AudioChunk(n, value); }

struct Mixer {
  AudioSender system_tx, mic_tx;
  AudioReceiver out_rx;
  TaskHandle task;

  // The inner ends move into the task, so when it finishes its channels close and the test can see
  // that from outside.
  static Mixer start() {
    auto [system_tx, system_rx] = audio_channel();
    auto [mic_tx, mic_rx] = audio_channel();
    auto [out_tx, out_rx] = audio_channel();
    auto task = spawn_abortable(mix_task(std::move(system_rx), std::move(mic_rx), std::move(out_tx)));
    return Mixer{std::move(system_tx), std::move(mic_tx), std::move(out_rx), task};
  }
};

}  // namespace

// Smaller sums add plainly; larger ones are squeezed to fit 16 bits without wrapping: 40000 gives
// 29371 and 65534 gives 32563. Negative sums mirror positive ones.
TEST(MixSamples, Table) {
  struct Case {
    std::int16_t a, b, mixed;
  } cases[] = {{10000, 10000, 20000}, {13927, 13927, 27853}, {27853, 8, 27854},  {20000, 20000, 29371},
               {32767, 32767, 32563}, {-32768, -32768, -32563}, {30000, -30000, 0}, {0, 0, 0},
               {-20000, -20000, -29371}};
  for (const auto& c : cases) EXPECT_EQ(mix_samples(c.a, c.b), c.mixed) << c.a << " + " << c.b;
}

TEST(MixTask, MixesPairsAndHoldsTheRest) {
  auto m = Mixer::start();
  // Only 300 samples have a partner, so 300 are mixed and 500 wait.
  m.system_tx.send(run(800, 100));
  m.mic_tx.send(run(300, 10));
  EXPECT_EQ(receive(m.out_rx), run(300, 110));
  m.mic_tx.send(run(500, 20));  // the 500 system samples were kept for it
  EXPECT_EQ(receive(m.out_rx), run(500, 120));

  // A side whose partner is silent waits until it holds over one second.
  m.system_tx.send(run(16000, 1));
  // 16000 samples are exactly one second and are still held. This one tips the queue over, and the
  // whole of it leaves unmixed in a single chunk.
  m.system_tx.send(run(1, 2));
  auto flushed = receive(m.out_rx);
  ASSERT_EQ(flushed.size(), 16001u);
  EXPECT_EQ(flushed.back(), 2);
  m.task.abort();
}

TEST(MixTask, PassesThroughAfterOneSideEndsAndNeverSendsAnEmptyChunk) {
  auto m = Mixer::start();
  m.system_tx.send(run(100, 1));
  m.mic_tx.send(run(100, 2));
  EXPECT_EQ(receive(m.out_rx), run(100, 3));
  m.mic_tx.send(run(200, 4));
  { auto ended = std::move(m.mic_tx); }  // both queues: system empty, mic 200
  m.system_tx.send(run(300, 5));         // the mic's leftovers mix with the next system samples
  EXPECT_EQ(receive(m.out_rx), run(200, 9));
  // The remaining 100 samples go out at once, because a side that has ended can't supply partners.
  EXPECT_EQ(receive(m.out_rx), run(100, 5));
  m.system_tx.send(run(7, 6));  // from now on each chunk goes on alone as it arrives
  EXPECT_EQ(receive(m.out_rx), run(7, 6));
  { auto ended = std::move(m.system_tx); }
  AudioChunk c;
  EXPECT_EQ(m.out_rx.recv_for(5s, c), RecvStatus::Closed) << "got a chunk of " << c.size();
}

TEST(MixTask, EndsWhenTheRelayIsGoneAndWhenAborted) {
  {
    auto m = Mixer::start();
    { auto gone = std::move(m.out_rx); }
    // Both sides are needed: the task notices the missing receiver only when it has a mixed chunk
    // to send.
    m.system_tx.send(run(10, 1));
    m.mic_tx.send(run(10, 1));
    // The task ended and dropped its receivers: later sends fail.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (m.system_tx.send(run(1, 1)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The task ends on its own schedule, so sends are retried for up to five seconds before this
    // final check.
    EXPECT_FALSE(m.system_tx.send(run(1, 1)));
  }
  {
    auto m = Mixer::start();
    m.task.abort();
    AudioChunk c;
    EXPECT_EQ(m.out_rx.recv_for(5s, c), RecvStatus::Closed);  // its clone of the sender went with it
    EXPECT_FALSE(m.mic_tx.send(run(1, 1)));
  }
}

TEST(ForwardTask, SendsEveryChunkOnUnchanged) {
  auto [system_tx, system_rx] = audio_channel();
  auto [out_tx, out_rx] = audio_channel();
  spawn_abortable(forward_task(std::move(system_rx), std::move(out_tx)));
  system_tx.send(run(3, 7));
  system_tx.send(run(1, 8));
  // Chunk boundaries survive as well: 3 and 1 samples arrive as two chunks, not as one of 4.
  EXPECT_EQ(receive(out_rx), run(3, 7));
  EXPECT_EQ(receive(out_rx), run(1, 8));
  { auto ended = std::move(system_tx); }
  AudioChunk c;
  EXPECT_EQ(out_rx.recv_for(5s, c), RecvStatus::Closed);
}
