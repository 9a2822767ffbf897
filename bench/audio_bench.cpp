// CPU time per second of audio through decode, downmix and resample (10 ms chunks), side by
// side with libsoxr and libsamplerate on the same input; and mixer throughput.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstring>

#include "audio/capture.hpp"
#include "audio/dsp.hpp"
#include "audio/mix.hpp"

using namespace kw;
using namespace kw::audio;

namespace {

// One second of interleaved 16-bit audio as captured, cut into 10 ms packets.
std::vector<std::vector<std::byte>> packets(int rate, int channels) {
  std::vector<std::vector<std::byte>> out;
  const int frames = rate / 100;
  for (int p = 0; p < 100; ++p) {
    std::vector<std::int16_t> s(frames * channels);
    for (int i = 0; i < frames * channels; ++i)
      s[i] = static_cast<std::int16_t>(12000 * std::sin(0.01 * (p * frames + i / channels)));
    std::vector<std::byte> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<float> mono_of(const std::vector<std::byte>& packet, int channels) {
  auto x = decode_samples(packet, SampleKind::I16);
  return channels >= 2 ? downmix(x, channels) : x;
}

void ours(benchmark::State& state) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const auto input = packets(rate, channels);
  for (auto _ : state) {
    auto r = make_resampler(rate, 16000);
    for (const auto& p : input) benchmark::DoNotOptimize(to_service_format(r, decode_samples(p, SampleKind::I16), channels));
  }
  state.SetLabel("per second of audio");
}

void soxr_reference(benchmark::State& state) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const auto quality = static_cast<unsigned long>(state.range(2));
  const auto input = packets(rate, channels);
  std::vector<float> out(400);
  for (auto _ : state) {
    auto q = soxr_quality_spec(quality, 0);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(rate, 16000, 1, &error, nullptr, &q, nullptr);
    for (const auto& p : input) {
      const auto mono = mono_of(p, channels);
      std::size_t done = 0;
      soxr_process(s, mono.data(), mono.size(), nullptr, out.data(), out.size(), &done);
      benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(s);
  }
  state.SetLabel(quality == SOXR_QQ ? "soxr quick" : "soxr high quality");
}

void samplerate_reference(benchmark::State& state) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const int converter = int(state.range(2));
  const auto input = packets(rate, channels);
  std::vector<float> out(400);
  for (auto _ : state) {
    int error = 0;
    SRC_STATE* s = src_new(converter, 1, &error);
    for (const auto& p : input) {
      auto mono = mono_of(p, channels);
      SRC_DATA d{mono.data(), out.data(), long(mono.size()), long(out.size()), 0, 0, 0, 16000.0 / rate};
      src_process(s, &d);
      benchmark::DoNotOptimize(out.data());
    }
    src_delete(s);
  }
  state.SetLabel(converter == SRC_LINEAR ? "libsamplerate linear" : "libsamplerate fastest sinc");
}

void mixer(benchmark::State& state) {
  for (auto _ : state) {
    auto [system_tx, system_rx] = audio_channel();
    auto [mic_tx, mic_rx] = audio_channel();
    auto [out_tx, out_rx] = audio_channel();
    spawn_abortable(mix_task(std::move(system_rx), std::move(mic_rx), std::move(out_tx)));
    for (int i = 0; i < 100; ++i) {  // one second in 10 ms chunks from each side
      system_tx.send(AudioChunk(160, 1000));
      mic_tx.send(AudioChunk(160, 2000));
    }
    { auto a = std::move(system_tx), b = std::move(mic_tx); }
    AudioChunk c;
    while (out_rx.recv_blocking(c) == RecvStatus::Item) benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel("mix_task, one second of both sides");
}

void rates(benchmark::internal::Benchmark* b) {
  for (int rate : {44100, 48000})
    for (int channels : {1, 2}) b->Args({rate, channels});
}

void rates_with(benchmark::internal::Benchmark* b, std::initializer_list<long> variants) {
  for (int rate : {44100, 48000})
    for (int channels : {1, 2})
      for (long v : variants) b->Args({rate, channels, v});
}

}  // namespace

BENCHMARK(ours)->Apply(rates)->Unit(benchmark::kMicrosecond);
BENCHMARK(soxr_reference)->Apply([](auto* b) { rates_with(b, {SOXR_QQ, SOXR_HQ}); })->Unit(benchmark::kMicrosecond);
BENCHMARK(samplerate_reference)
    ->Apply([](auto* b) { rates_with(b, {SRC_LINEAR, SRC_SINC_FASTEST}); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(mixer)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
