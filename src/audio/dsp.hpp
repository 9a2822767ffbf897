#pragma once
// The service's audio format is mono signed 16-bit at 16 kHz. These conversions turn a
// capture's packets into that format: decoding, downmixing, a two-stage low-pass before
// downsampling and a streaming resampler that joins consecutive buffers without a seam.
// Pure computation on the caller's thread. Built without FMA contraction and without
// fast-math, so every result is the same on every machine.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kw::audio {

inline constexpr double service_rate = 16000.0;

enum class SampleKind { I16, I32, F32 };

// One second-order low-pass section (transposed direct form II).
struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0;
  float a1 = 0, a2 = 0;
  float z1 = 0, z2 = 0;
};

struct Resampler {
  double ratio = 1.0;     // input samples per output sample
  double position = 0.0;  // read position of the next output, from the start of the next chunk
  bool filter_enabled = false;
  Biquad stage1;
  Biquad stage2;
  float last = 0.0f;  // last (filtered) input sample of the previous chunk
};

// Little-endian samples to floats, interleaved as captured; a trailing partial sample is ignored.
std::vector<float> decode_samples(std::span<const std::byte> bytes, SampleKind kind);

// Averages each frame of `channels` samples; a trailing partial frame averages what it has.
std::vector<float> downmix(std::span<const float> samples, std::size_t channels);

Resampler make_resampler(double source_rate, double target_rate);

std::vector<float> filter_samples(std::span<const float> samples, Biquad& stage1, Biquad& stage2);

// Possibly empty: a chunk shorter than the ratio may yield nothing.
std::vector<std::int16_t> resample_chunk(Resampler& resampler, std::span<const float> samples);

// The 16-bit integer sample as a float, value × 2^-15.
inline float i16_to_float(std::int16_t value) { return static_cast<float>(value) * 0x1p-15f; }

// Downmixes (two or more channels) and resamples one buffer of float samples: the
// service-format samples it yields, possibly none.
std::vector<std::int16_t> to_service_format(Resampler& resampler, std::vector<float> samples, std::size_t channels);

// The same from a packet's bytes as captured: exactly what decode_samples and then the
// above yield, without the buffer of floats in between where it can do without.
std::vector<std::int16_t> to_service_format(Resampler& resampler, std::span<const std::byte> bytes, SampleKind kind,
                                            std::size_t channels);

}  // namespace kw::audio
