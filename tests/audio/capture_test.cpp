#include "audio/capture.hpp"

#include <gtest/gtest.h>

#include "platform/fake/scripted_audio.hpp"

using namespace kw::audio;
using namespace kw::platform;
using namespace std::chrono_literals;
namespace fake = kw::platform::fake;

namespace {

AudioChunk receive(AudioReceiver& rx) {
  AudioChunk c;
  EXPECT_EQ(rx.recv_for(5s, c), RecvStatus::Item);
  return c;
}

AudioChunk run(std::size_t n, std::int16_t value) { return AudioChunk(n, value); }

struct Mixer {
  AudioSender system_tx, mic_tx;
  AudioReceiver out_rx;
  TaskHandle task;

  static Mixer start() {
    auto [system_tx, system_rx] = audio_channel();
    auto [mic_tx, mic_rx] = audio_channel();
    auto [out_tx, out_rx] = audio_channel();
    auto task = spawn_abortable(mix_task(std::move(system_rx), std::move(mic_rx), std::move(out_tx)));
    return Mixer{std::move(system_tx), std::move(mic_tx), std::move(out_rx), task};
  }
};

const MixFormat mono16k{SampleType::Integer, "integer", 16, 1, 16000};

}  // namespace

TEST(AudioSourceText, ParsesExactly) {
  struct Case {
    const char* text;
    AudioSource source;
  } cases[] = {{"system", AudioSource::System}, {"mic", AudioSource::Mic}, {"both", AudioSource::Both},
               {"Mic", AudioSource::System},    {"", AudioSource::System},  {"BOTH", AudioSource::System},
               {"speakers", AudioSource::System}};
  for (const auto& c : cases) EXPECT_EQ(parse_audio_source(c.text), c.source) << c.text;
  EXPECT_EQ(audio_source_name(AudioSource::Both), "Both");
}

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
  m.system_tx.send(run(800, 100));
  m.mic_tx.send(run(300, 10));
  EXPECT_EQ(receive(m.out_rx), run(300, 110));
  m.mic_tx.send(run(500, 20));  // the 500 system samples were kept for it
  EXPECT_EQ(receive(m.out_rx), run(500, 120));

  // A side whose partner is silent waits until it holds over one second.
  m.system_tx.send(run(16000, 1));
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
    m.system_tx.send(run(10, 1));
    m.mic_tx.send(run(10, 1));
    // The task ended and dropped its receivers: later sends fail.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (m.system_tx.send(run(1, 1)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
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
  EXPECT_EQ(receive(out_rx), run(3, 7));
  EXPECT_EQ(receive(out_rx), run(1, 8));
  { auto ended = std::move(system_tx); }
  AudioChunk c;
  EXPECT_EQ(out_rx.recv_for(5s, c), RecvStatus::Closed);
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
    EXPECT_EQ(mixed.back(), 999 + 999);
    stop_capture(std::move(*capture));
    EXPECT_FALSE(mic->playing());
  }
  {  // Both without a microphone: system sound alone through forward_task
    mic->set_no_device();
    loopback->script_open(fake::ScriptedStream{mono16k, {fake::i16_packet(AudioChunk(50, 500), 1)}});
    auto [tx, rx] = audio_channel();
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
    EXPECT_EQ(start_capture(AudioSource::Both, tx, devices).error(), "#capture-loopback-failed");
    EXPECT_EQ(start_capture(AudioSource::System, tx, devices).error(), "#capture-loopback-failed");
  }
}

TEST(AudioChannel, ALimitedChannelDropsTheOldestChunks) {
  auto [tx, rx] = audio_channel(1000);
  for (std::int16_t i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(run(300, i)));  // 1,500 samples sent
  EXPECT_EQ(rx.take_dropped(), 600u);  // the first two chunks
  EXPECT_EQ(rx.take_dropped(), 0u);
  for (std::int16_t i = 2; i < 5; ++i) EXPECT_EQ(receive(rx), run(300, i));
  ASSERT_TRUE(tx.send(run(1000, 9)));  // exactly the limit: kept
  EXPECT_EQ(rx.take_dropped(), 0u);
  EXPECT_EQ(receive(rx).size(), 1000u);
}
