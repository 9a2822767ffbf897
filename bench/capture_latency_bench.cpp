// Capture-to-channel latency of system sound, each figure beside a reference from the same run.
//
// scripted: the loopback thread on a scripted device, from the moment the device hands a packet
// to the thread to the moment its chunk is taken off the audio channel ("queued_" counters: from
// the moment the packet is queued on the device, which adds the thread's 10 ms cycle). Beside it,
// in turns packet by packet ("ref_"), a bare hop of a chunk across the same kind of channel
// between two threads, the floor of that figure.
//
// pulse: a private PulseAudio daemon (scripts/test-pulseaudio) whose null sink gets short clicks
// from a playback stream of this process, while the real loopback captures the sink's monitor.
// Each click is timed from its write to its first loud chunk on the channel; beside it ("ref_"),
// on the same clicks, a plain record stream on the same monitor with the same 10 ms fragments.
//
// Each benchmark runs as repetitions, interleaved at random with the other's; the table gives
// min / median / max of the repetitions' percentiles beside the reference's.
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "bench/compare.hpp"
#include "bench/percentile.hpp"
#include "bench/timed_loopback.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "tests/audio/private_pulse.hpp"

using namespace kw;
using namespace kw::audio;
using namespace std::chrono_literals;
namespace platform = kw::platform;
namespace fake = kw::platform::fake;
using Clock = std::chrono::steady_clock;

namespace {

using bench::percentile;

// ---- shared ----

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, const std::string& prefix, const std::string& unit,
            const std::vector<double>& values) {
  state.counters[prefix + "p50_" + unit] = percentile(values, 0.50);
  state.counters[prefix + "p95_" + unit] = percentile(values, 0.95);
}

// Stops the capture on every way out of a benchmark.
struct CaptureGuard {
  AudioCapture capture;
  ~CaptureGuard() { stop_capture(std::move(capture)); }
};

bool sounds(const AudioChunk& chunk, std::int16_t threshold) {
  return std::any_of(chunk.begin(), chunk.end(), [&](std::int16_t s) { return std::abs(s) > threshold; });
}

// ---- scripted ----

// The next chunk that carries sound (silence fill is skipped), or none within `limit`.
std::optional<Clock::time_point> next_sounding_chunk(AudioReceiver& rx, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) return std::nullopt;
    AudioChunk chunk;
    const auto status = rx.recv_for(end - now, chunk);
    if (status == RecvStatus::Closed) return std::nullopt;
    if (status == RecvStatus::Item && sounds(chunk, 0)) return Clock::now();
  }
}

// The reference: one chunk across an audio channel between two threads, sent on request
// after a pause of 0.2–2 ms, so that the receiver is asleep as it is for capture.
class ChannelHop {
 public:
  ChannelHop() {
    auto [tx, rx] = audio_channel();
    rx_ = std::move(rx);
    producer_ = std::jthread([this, sender = std::move(tx)](std::stop_token stop) {
      std::minstd_rand random(11);
      for (;;) {
        go_.acquire();
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 1800));
        sent_ = Clock::now();  // read after the chunk is received: the channel orders the two
        sender.send(AudioChunk(160, 1000));
      }
    });
  }
  ~ChannelHop() {
    producer_.request_stop();
    go_.release();
  }

  // One hop, from the send to the moment the chunk is taken, in µs.
  std::optional<double> hop_us() {
    go_.release();
    AudioChunk chunk;
    if (rx_.recv_blocking(chunk) != RecvStatus::Item) return std::nullopt;
    return micros(Clock::now() - sent_);
  }

 private:
  std::binary_semaphore go_{0};
  AudioReceiver rx_;
  Clock::time_point sent_;
  std::jthread producer_;  // declared last: joined before the rest goes
};

// Ours and, in turns with it packet by packet ("ref_" counters), a bare hop across the same
// kind of channel, the floor of our figure: whatever else runs falls on both alike.
void scripted_packet_to_chunk(benchmark::State& state) {
  auto scripted = std::make_shared<fake::ScriptedLoopback>();
  scripted->script_open(fake::ScriptedStream{bench::stereo_float_48k, {}});
  auto clock = std::make_shared<bench::HandoverLog>();
  scripted->on_hand_over([clock] { clock->mark(); });
  auto [tx, rx] = audio_channel();
  auto started = start_capture(AudioSource::System, std::move(tx), CaptureDevices{scripted, nullptr, {}});
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  CaptureGuard guard{std::move(*started)};
  ChannelHop reference;
  const auto packet = bench::tone_packet();
  std::minstd_rand random(7);
  std::vector<double> from_handover, from_queue, hops;
  for (auto _ : state) {
    // One packet in flight, queued at a random phase of the thread's cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
    const auto queued = Clock::now();
    scripted->push(packet);
    const auto arrived = next_sounding_chunk(rx, 1s);
    if (!arrived) {
      state.SkipWithError("no chunk within 1 s");
      break;
    }
    from_handover.push_back(micros(*arrived - clock->last()));
    from_queue.push_back(millis(*arrived - queued));
    state.SetIterationTime(from_handover.back() * 1e-6);
    const auto hop = reference.hop_us();
    if (!hop) {
      state.SkipWithError("the reference's channel closed");
      break;
    }
    hops.push_back(*hop);
  }
  report(state, "", "us", from_handover);
  report(state, "queued_", "ms", from_queue);
  report(state, "ref_", "us", hops);
  state.SetLabel("48 kHz stereo float, 10 ms packets; ref_: a bare chunk hop across the channel");
}

// ---- real PulseAudio ----

// The private daemon's null sink mixes in this form; the streams use it too, so nothing converts.
constexpr pa_sample_spec sink_spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
constexpr std::size_t sink_channels = 2;
constexpr std::size_t frames_per_ms = 48;
constexpr float click_level = 0.5f;
constexpr float loud = 0.1f;  // detection threshold, full scale 1
constexpr int warm_up_clicks = 3;

std::uint32_t bytes_of(std::chrono::milliseconds ms) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms.count()) * PA_USEC_PER_MSEC, &sink_spec));
}

struct SimpleFree {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimpleStream = std::unique_ptr<pa_simple, SimpleFree>;

std::expected<SimpleStream, std::string> open_simple(pa_stream_direction_t direction, const char* device,
                                                     const char* name, const pa_buffer_attr& attr) {
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "kw_bench_capture", direction, device, name, &sink_spec, nullptr, &attr, &error);
  if (!s) return std::unexpected(std::string(name) + ": " + pa_strerror(error));
  return SimpleStream(s);
}

// Write times of the clicks played so far, read by both detectors.
class ClickLog {
 public:
  void add(Clock::time_point written) {
    std::lock_guard lock(mutex_);
    written_.push_back(written);
  }
  // The newest click this detector has not claimed yet, with its index.
  std::optional<std::pair<std::size_t, Clock::time_point>> claim(std::size_t& next) const {
    std::lock_guard lock(mutex_);
    if (written_.size() <= next) return std::nullopt;
    next = written_.size();
    return std::pair{next - 1, written_.back()};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> written_;
};

// The first loud block after a click gives that click's latency; the rest of it is ignored.
class ClickDetector {
 public:
  explicit ClickDetector(const ClickLog& log) : log_(log) {}

  void on_block(bool is_loud, Clock::time_point at) {
    if (!is_loud) return;
    if (auto click = log_.claim(next_); click && click->first >= warm_up_clicks)
      timed_.push_back({click->first, millis(at - click->second)});
  }
  std::size_t count() const { return timed_.size(); }
  double last_ms() const { return timed_.back().ms; }
  std::size_t last_click() const { return timed_.empty() ? 0 : timed_.back().click; }

  // Latencies of the clicks up to `last_click`, so that two detectors compare the same clicks.
  std::vector<double> latencies_ms(std::size_t last_click) const {
    std::vector<double> out;
    for (const auto& t : timed_)
      if (t.click <= last_click) out.push_back(t.ms);
    return out;
  }

 private:
  struct Timed {
    std::size_t click;
    double ms;
  };
  const ClickLog& log_;
  std::size_t next_ = 0;
  std::vector<Timed> timed_;
};

bool write_frames(pa_simple* s, const std::vector<float>& block, std::size_t frames) {
  int error = 0;
  return pa_simple_write(s, block.data(), frames * sink_channels * sizeof(float), &error) == 0;
}

// Silence in 2.5 ms writes with a 2 ms click every 100–110 ms; the random part moves the clicks
// against the capture's 10 ms fragments.
void play_clicks(std::stop_token stop, pa_simple* s, ClickLog& log) {
  constexpr std::size_t piece = frames_per_ms * 5 / 2;
  const std::vector<float> silence(piece * sink_channels, 0.0f);
  const std::vector<float> click(2 * frames_per_ms * sink_channels, click_level);
  std::minstd_rand random(13);
  while (!stop.stop_requested()) {
    std::size_t gap = 100 * frames_per_ms + random() % (10 * frames_per_ms);
    for (; gap > 0; gap -= std::min(gap, piece))
      if (stop.stop_requested() || !write_frames(s, silence, std::min(gap, piece))) return;
    log.add(Clock::now());
    if (!write_frames(s, click, 2 * frames_per_ms)) return;
  }
}

// Reads the monitor one 10 ms fragment at a time, as the loopback's stream delivers it.
void record_reference(std::stop_token stop, pa_simple* s, ClickDetector& detector) {
  std::vector<float> block(10 * frames_per_ms * sink_channels);
  while (!stop.stop_requested()) {
    int error = 0;
    if (pa_simple_read(s, block.data(), block.size() * sizeof(float), &error) < 0) return;
    const bool is_loud = std::any_of(block.begin(), block.end(), [](float x) { return std::abs(x) > loud; });
    detector.on_block(is_loud, Clock::now());
  }
}

void pulse_click_to_chunk(benchmark::State& state) {
  kw::test::PrivatePulse pulse;  // stopped when this function leaves, however it leaves
  if (!pulse.started()) {
    state.SkipWithError("the private pulseaudio daemon did not start");
    return;
  }
  auto [tx, rx] = audio_channel();
  auto started = start_capture(AudioSource::System, std::move(tx),
                               CaptureDevices{platform::pulse::make_loopback_backend(), nullptr, {}});
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  CaptureGuard guard{std::move(*started)};

  const auto none = static_cast<std::uint32_t>(-1);
  // The loopback's own settings: 10 ms fragments, at most 200 ms held.
  const pa_buffer_attr record_attr{bytes_of(200ms), none, none, none, bytes_of(10ms)};
  const pa_buffer_attr play_attr{none, bytes_of(10ms), none, none, none};
  auto reference_stream = open_simple(PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "reference record", record_attr);
  auto click_stream = open_simple(PA_STREAM_PLAYBACK, nullptr, "clicks", play_attr);
  if (!reference_stream || !click_stream) {
    state.SkipWithError((reference_stream ? click_stream.error() : reference_stream.error()).c_str());
    return;
  }

  ClickLog clicks;
  ClickDetector ours(clicks), reference(clicks);
  // Declared last: both threads are stopped and joined before the streams and the daemon go.
  std::jthread recorder(record_reference, reference_stream->get(), std::ref(reference));
  std::jthread player(play_clicks, click_stream->get(), std::ref(clicks));

  const std::int16_t loud_i16 = static_cast<std::int16_t>(loud * 32767.0f);
  for (auto _ : state) {
    const std::size_t before = ours.count();
    // An idle null sink has rendered up to 2 s ahead: the first clicks wait that out.
    const auto end = Clock::now() + (before == 0 ? 5s : 2s);
    while (ours.count() == before && Clock::now() < end) {
      AudioChunk chunk;
      if (rx.recv_for(50ms, chunk) == RecvStatus::Item) ours.on_block(sounds(chunk, loud_i16), Clock::now());
    }
    if (ours.count() == before) {
      state.SkipWithError("a click did not reach the channel");
      break;
    }
    state.SetIterationTime(ours.last_ms() * 1e-3);
  }
  player.request_stop();
  player.join();
  recorder.request_stop();
  recorder.join();
  // The reference may still have had the last click in flight when it was stopped.
  const std::size_t last = std::min(ours.last_click(), reference.last_click());
  const auto ours_ms = ours.latencies_ms(last), reference_ms = reference.latencies_ms(last);
  report(state, "", "ms", ours_ms);
  report(state, "ref_", "ms", reference_ms);
  state.counters["clicks"] = static_cast<double>(ours_ms.size());
  state.counters["ref_clicks"] = static_cast<double>(reference_ms.size());
  state.SetLabel("click write -> first loud chunk; ref_: pa_simple record of the same monitor");
}

std::vector<bench::Comparison> comparisons() {
  std::vector<bench::Comparison> out;
  for (const char* q : {"p50", "p95"})
    out.push_back({fmt::format("scripted packet handed over -> chunk taken, {}", q),
                   {"scripted_packet_to_chunk", fmt::format("{}_us", q)},
                   {"scripted_packet_to_chunk", fmt::format("ref_{}_us", q)}, "a bare chunk hop, in turns"});
  for (const char* q : {"p50", "p95"})
    out.push_back({fmt::format("PulseAudio click written -> first loud chunk, {}", q),
                   {"pulse_click_to_chunk", fmt::format("{}_ms", q)},
                   {"pulse_click_to_chunk", fmt::format("ref_{}_ms", q)}, "pa_simple record, the same clicks"});
  return out;
}

}  // namespace

BENCHMARK(scripted_packet_to_chunk)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond)->Apply([](auto* b) {
  bench::repeated(b, 10);
});
// Each run starts its own daemon and waits out its first clicks: fewer runs of this one.
BENCHMARK(pulse_click_to_chunk)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
  bench::repeated(b, 5);
});

int main(int argc, char** argv) {
  return kw::bench::run_benchmarks(argc, argv, comparisons(), kw::bench::Order::interleaved);
}
