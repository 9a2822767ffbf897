// CPU time per second of audio from raw captured packets (10 ms each) to the service's 16 kHz
// mono 16-bit samples: our decode, downmix, low-pass and resample, beside libsoxr and
// libsamplerate turning the same raw bytes into the same format with their own conversions.
//
// Stereo is compared two ways. Downmixed first: the reference decodes and downmixes the raw
// bytes exactly as ours does (float samples, each frame's two averaged from +0.0) and resamples
// that one channel, float in, 16-bit out; the downmix is timed with it, so that both sides do
// the same work from raw bytes to 16 kHz mono. Both channels: the reference takes the raw
// interleaved bytes in their own sample type, resamples both channels and averages the 16 kHz
// output to mono, twice the resampling. Mono is given to the references as captured.
//
// Ours, our low-pass alone and libsoxr run as 12 repetitions of 0.1 s each, interleaved at
// random with each other and with the rest; libsamplerate and the mixer once.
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

// A stereo packet's bytes decoded and downmixed to mono floats, the same operations as ours:
// a 16-bit sample as value × 2^-15 or a float as it is, each frame ((0 + left) + right) / 2.
void downmix_packet(const std::vector<std::byte>& packet, SampleKind kind, std::vector<float>& mono) {
  const std::byte* p = packet.data();
  if (kind == SampleKind::I16) {
    for (std::size_t k = 0; k < mono.size(); ++k) {
      std::int16_t left, right;
      std::memcpy(&left, p + 4 * k, 2);
      std::memcpy(&right, p + 4 * k + 2, 2);
      mono[k] = ((0.0f + i16_to_float(left)) + i16_to_float(right)) / 2.0f;
    }
  } else {
    for (std::size_t k = 0; k < mono.size(); ++k) {
      float left, right;
      std::memcpy(&left, p + 8 * k, 4);
      std::memcpy(&right, p + 8 * k + 4, 4);
      mono[k] = ((0.0f + left) + right) / 2.0f;
    }
  }
}

// The reference's downmix gives bit for bit what ours does.
bool same_downmix_as_ours(const std::vector<std::byte>& packet, SampleKind kind, std::size_t frames) {
  std::vector<float> mono(frames);
  downmix_packet(packet, kind, mono);
  const auto expected = downmix(decode_samples(std::span(packet), kind), 2);
  return expected.size() == mono.size() && std::memcmp(expected.data(), mono.data(), mono.size() * sizeof(float)) == 0;
}

// A downmixed run needs stereo input and a downmix that gives what ours does.
bool downmix_usable(benchmark::State& state, bool downmixed, int channels,
                    const std::vector<std::vector<std::byte>>& input, SampleKind kind, std::size_t frames) {
  if (!downmixed || (channels == 2 && same_downmix_as_ours(input.front(), kind, frames))) return true;
  state.SkipWithError("the downmix differs from ours");
  return false;
}

// The reference's label: its name and how it takes stereo.
std::string reference_label(const std::string& name, bool downmixed, int channels) {
  return downmixed ? name + ", downmixed first" : channels > 1 ? name + ", both channels" : name;
}

// With `downmixed` the stereo input is downmixed first, by `downmix_packet`, and resampled as
// one float channel; otherwise every channel of the raw bytes is resampled and averaged after.
void soxr_run(benchmark::State& state, bool downmixed) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const SampleKind kind = kind_of(state);
  const auto quality = static_cast<unsigned long>(state.range(3));
  const auto input = packets(rate, channels, kind);
  const std::size_t frames = static_cast<std::size_t>(rate / 100);
  if (!downmix_usable(state, downmixed, channels, input, kind, frames)) return;
  const unsigned resampled = downmixed ? 1 : static_cast<unsigned>(channels);
  std::vector<std::int16_t> out(400 * resampled), mono;
  std::vector<float> downmixed_input(frames);
  for (auto _ : state) {
    const auto q = soxr_quality_spec(quality, 0);
    const auto io = soxr_io_spec(downmixed || kind == SampleKind::F32 ? SOXR_FLOAT32_I : SOXR_INT16_I, SOXR_INT16_I);
    auto io_no_dither = io;
    io_no_dither.flags |= SOXR_NO_DITHER;  // we truncate; dither would be extra work
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(rate, service_hz, resampled, &error, &io_no_dither, &q, nullptr);
    for (const auto& p : input) {
      std::size_t done = 0;
      if (downmixed) {
        downmix_packet(p, kind, downmixed_input);
        soxr_process(s, downmixed_input.data(), frames, nullptr, out.data(), out.size(), &done);
        benchmark::DoNotOptimize(out.data());
      } else {
        soxr_process(s, p.data(), frames, nullptr, out.data(), out.size() / resampled, &done);
        mono_at_16k(out.data(), done, channels, mono);
        benchmark::DoNotOptimize(mono.data());
      }
    }
    soxr_delete(s);
  }
  state.SetLabel(reference_label(quality == SOXR_QQ ? "soxr quick" : "soxr high quality", downmixed, channels));
}

void soxr_reference(benchmark::State& state) { soxr_run(state, false); }
void soxr_downmixed_reference(benchmark::State& state) { soxr_run(state, true); }

void samplerate_run(benchmark::State& state, bool downmixed) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  const SampleKind kind = kind_of(state);
  const int converter = int(state.range(3));
  const auto input = packets(rate, channels, kind);
  const std::size_t frames = static_cast<std::size_t>(rate / 100);
  if (!downmix_usable(state, downmixed, channels, input, kind, frames)) return;
  const int resampled = downmixed ? 1 : channels;
  std::vector<float> in(frames * static_cast<std::size_t>(resampled)), out(400 * static_cast<std::size_t>(resampled));
  std::vector<std::int16_t> shorts(out.size()), mono;
  for (auto _ : state) {
    int error = 0;
    SRC_STATE* s = src_new(converter, resampled, &error);
    for (const auto& p : input) {
      if (downmixed) {
        downmix_packet(p, kind, in);
      } else if (kind == SampleKind::I16) {
        src_short_to_float_array(reinterpret_cast<const short*>(p.data()), in.data(), int(p.size() / 2));
      } else {
        std::memcpy(in.data(), p.data(), p.size());
      }
      SRC_DATA d{in.data(), out.data(), long(frames), long(out.size()) / resampled, 0, 0, 0, double(service_hz) / rate};
      src_process(s, &d);
      src_float_to_short_array(out.data(), shorts.data(), int(d.output_frames_gen * resampled));
      if (downmixed) {
        benchmark::DoNotOptimize(shorts.data());
      } else {
        mono_at_16k(shorts.data(), std::size_t(d.output_frames_gen), channels, mono);
        benchmark::DoNotOptimize(mono.data());
      }
    }
    src_delete(s);
  }
  state.SetLabel(
      reference_label(converter == SRC_LINEAR ? "libsamplerate linear" : "libsamplerate fastest sinc", downmixed, channels));
}

void samplerate_reference(benchmark::State& state) { samplerate_run(state, false); }
void samplerate_downmixed_reference(benchmark::State& state) { samplerate_run(state, true); }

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

void formats(benchmark::internal::Benchmark* b, std::initializer_list<long> variants,
             std::initializer_list<int> channels = {1, 2}) {
  for (int rate : rates)
    for (int c : channels)
      for (int kind : kinds)
        for (long v : variants) b->Args({rate, c, kind, v});
}

std::vector<bench::Comparison> comparisons() {
  std::vector<bench::Comparison> out;
  for (int rate : rates)
    for (int channels : channel_counts)
      for (int kind : kinds) {
        const auto format = fmt::format("{}/{}/{}", rate, channels, kind);
        const auto what = fmt::format("audio path, {} Hz {} {}, per second of audio", rate,
                                      channels == 1 ? "mono" : "stereo", kind == 0 ? "I16" : "F32");
        const bench::Figure ours{"ours/" + format + "/0", "cpu"};
        const auto reference = fmt::format("{}/{}", format, SOXR_QQ);
        if (channels == 1) {
          out.push_back({what, ours, {"soxr_reference/" + reference, "cpu"}, "soxr quick"});
          continue;
        }
        out.push_back({what, ours, {"soxr_downmixed_reference/" + reference, "cpu"}, "soxr quick, downmixed first"});
        out.push_back({"  the same, reference resamples both channels", ours, {"soxr_reference/" + reference, "cpu"},
                       "soxr quick, both channels averaged after"});
      }
  return out;
}

// Many short runs rather than a few long ones: more samples in the same time, each side's
// spread over the whole run.
void sampled(benchmark::internal::Benchmark* b) { bench::repeated(b->MinTime(0.1), 12); }

}  // namespace

BENCHMARK(ours)->Apply([](auto* b) { formats(b, {0}); })->Unit(benchmark::kMicrosecond)->Apply(sampled);
BENCHMARK(low_pass_alone)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond)->Apply(sampled);
BENCHMARK(soxr_reference)
    ->Apply([](auto* b) { formats(b, {SOXR_QQ, SOXR_HQ}); })
    ->Unit(benchmark::kMicrosecond)
    ->Apply(sampled);
BENCHMARK(soxr_downmixed_reference)
    ->Apply([](auto* b) { formats(b, {SOXR_QQ, SOXR_HQ}, {2}); })
    ->Unit(benchmark::kMicrosecond)
    ->Apply(sampled);
BENCHMARK(samplerate_reference)
    ->Apply([](auto* b) { formats(b, {SRC_LINEAR, SRC_SINC_FASTEST}); })
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1);
BENCHMARK(samplerate_downmixed_reference)
    ->Apply([](auto* b) { formats(b, {SRC_LINEAR, SRC_SINC_FASTEST}, {2}); })
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1);
BENCHMARK(mixer)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  return kw::bench::run_benchmarks(argc, argv, comparisons(), kw::bench::Order::interleaved);
}
