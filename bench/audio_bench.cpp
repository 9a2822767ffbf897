// CPU time per second of audio from raw captured packets (10 ms each) to the service's 16 kHz
// mono 16-bit samples: our decode, downmix, low-pass and resample, beside libsoxr and
// libsamplerate turning the same raw bytes into the same format with their own conversions
// (the input's sample type in, 16-bit out, their channels averaged at 16 kHz). Ours and
// libsoxr are timed by their fastest of five runs. And mixer throughput.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstring>

#include "audio/capture.hpp"
#include "audio/dsp.hpp"
#include "audio/mix.hpp"
#include "bench/compare.hpp"

using namespace kw;
using namespace kw::audio;

namespace {

constexpr int service_hz = 16000;

// One second of interleaved audio as captured, in the kind's little-endian form, cut into
// 10 ms packets.
std::vector<std::vector<std::byte>> packets(int rate, int channels, SampleKind kind) {
  std::vector<std::vector<std::byte>> out;
  const int frames = rate / 100;
  for (int p = 0; p < 100; ++p) {
    std::vector<std::byte> bytes;
    for (int i = 0; i < frames * channels; ++i) {
      const double x = 0.36 * std::sin(0.01 * (p * frames + i / channels)) + (i % channels) * 0.01;
      if (kind == SampleKind::F32) {
        const auto v = static_cast<float>(x);
        bytes.resize(bytes.size() + 4);
        std::memcpy(bytes.data() + bytes.size() - 4, &v, 4);
      } else {
        const auto v = static_cast<std::int16_t>(x * 32768.0);
        bytes.resize(bytes.size() + 2);
        std::memcpy(bytes.data() + bytes.size() - 2, &v, 2);
      }
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

SampleKind kind_of(benchmark::State& state) { return state.range(2) == 0 ? SampleKind::I16 : SampleKind::F32; }
std::size_t width_of(SampleKind kind) { return kind == SampleKind::I16 ? 2 : 4; }

// The 16 kHz output's channels averaged to mono, as the service takes it.
void mono_at_16k(const std::int16_t* in, std::size_t frames, int channels, std::vector<std::int16_t>& out) {
  out.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    int sum = 0;
    for (int c = 0; c < channels; ++c) sum += in[f * channels + c];
    out[f] = static_cast<std::int16_t>(sum / channels);
  }
}

void ours(benchmark::State& state) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const SampleKind kind = kind_of(state);
  const auto input = packets(rate, channels, kind);
  for (auto _ : state) {
    auto r = make_resampler(rate, service_hz);
    for (const auto& p : input) benchmark::DoNotOptimize(to_service_format(r, std::span(p), kind, channels));
  }
  state.SetLabel("per second of audio");
}

// The part of ours that no reordering can speed up: the two filter sections are a chain of
// dependent float operations, four per input sample, whose exact order fixes the output.
void low_pass_alone(benchmark::State& state) {
  const int rate = int(state.range(0));
  std::vector<float> mono(static_cast<std::size_t>(rate / 100));
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(0.36 * std::sin(0.01 * double(i)));
  for (auto _ : state) {
    auto r = make_resampler(rate, service_hz);
    for (int p = 0; p < 100; ++p) benchmark::DoNotOptimize(filter_samples(mono, r.stage1, r.stage2));
  }
  state.SetLabel("our low-pass alone, per second of audio");
}

void soxr_reference(benchmark::State& state) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const SampleKind kind = kind_of(state);
  const auto quality = static_cast<unsigned long>(state.range(3));
  const auto input = packets(rate, channels, kind);
  const std::size_t frames = static_cast<std::size_t>(rate / 100);
  std::vector<std::int16_t> out(400 * channels), mono;
  for (auto _ : state) {
    const auto q = soxr_quality_spec(quality, 0);
    const auto io = soxr_io_spec(kind == SampleKind::I16 ? SOXR_INT16_I : SOXR_FLOAT32_I, SOXR_INT16_I);
    auto io_no_dither = io;
    io_no_dither.flags |= SOXR_NO_DITHER;  // we truncate; dither would be extra work
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(rate, service_hz, static_cast<unsigned>(channels), &error, &io_no_dither, &q, nullptr);
    for (const auto& p : input) {
      std::size_t done = 0;
      soxr_process(s, p.data(), frames, nullptr, out.data(), out.size() / channels, &done);
      mono_at_16k(out.data(), done, channels, mono);
      benchmark::DoNotOptimize(mono.data());
    }
    soxr_delete(s);
  }
  state.SetLabel(quality == SOXR_QQ ? "soxr quick" : "soxr high quality");
}

void samplerate_reference(benchmark::State& state) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const SampleKind kind = kind_of(state);
  const int converter = int(state.range(3));
  const auto input = packets(rate, channels, kind);
  std::vector<float> in(static_cast<std::size_t>(rate / 100 * channels)), out(400 * channels);
  std::vector<std::int16_t> shorts(out.size()), mono;
  for (auto _ : state) {
    int error = 0;
    SRC_STATE* s = src_new(converter, channels, &error);
    for (const auto& p : input) {
      const auto count = p.size() / width_of(kind);
      if (kind == SampleKind::I16) {
        src_short_to_float_array(reinterpret_cast<const short*>(p.data()), in.data(), int(count));
      } else {
        std::memcpy(in.data(), p.data(), p.size());
      }
      SRC_DATA d{in.data(), out.data(), long(count / channels), long(out.size() / channels), 0, 0, 0,
                 double(service_hz) / rate};
      src_process(s, &d);
      src_float_to_short_array(out.data(), shorts.data(), int(d.output_frames_gen * channels));
      mono_at_16k(shorts.data(), std::size_t(d.output_frames_gen), channels, mono);
      benchmark::DoNotOptimize(mono.data());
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

constexpr int rates[] = {44100, 48000};
constexpr int channel_counts[] = {1, 2};
constexpr int kinds[] = {0, 1};  // I16, F32

void formats(benchmark::internal::Benchmark* b, std::initializer_list<long> variants) {
  for (int rate : rates)
    for (int channels : channel_counts)
      for (int kind : kinds)
        for (long v : variants) b->Args({rate, channels, kind, v});
}

std::vector<bench::Comparison> comparisons() {
  std::vector<bench::Comparison> out;
  for (int rate : rates)
    for (int channels : channel_counts)
      for (int kind : kinds) {
        const auto format = fmt::format("{}/{}/{}", rate, channels, kind);
        out.push_back({fmt::format("audio path, {} Hz {} {}, per second of audio", rate, channels == 1 ? "mono" : "stereo",
                                   kind == 0 ? "I16" : "F32"),
                       {"ours/" + format + "/0", "cpu"},
                       {fmt::format("soxr_reference/{}/{}", format, SOXR_QQ), "cpu"}, "soxr quick"});
      }
  return out;
}

}  // namespace

BENCHMARK(ours)->Apply([](auto* b) { formats(b, {0}); })->Unit(benchmark::kMicrosecond)->Apply([](auto* b) { bench::repeated(b); });
BENCHMARK(low_pass_alone)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) { bench::repeated(b); });
BENCHMARK(soxr_reference)
    ->Apply([](auto* b) { formats(b, {SOXR_QQ, SOXR_HQ}); })
    ->Unit(benchmark::kMicrosecond)
    ->Apply([](auto* b) { bench::repeated(b); });
BENCHMARK(samplerate_reference)
    ->Apply([](auto* b) { formats(b, {SRC_LINEAR, SRC_SINC_FASTEST}); })
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1);
BENCHMARK(mixer)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) { return kw::bench::run_benchmarks(argc, argv, comparisons()); }
