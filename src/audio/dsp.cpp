#include "audio/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kw::audio {

namespace {

constexpr double two_pi = 6.283185307179586;

std::size_t sample_width(SampleKind kind) { return kind == SampleKind::I16 ? 2 : 4; }

float decode_one(const std::byte* p, SampleKind kind) {
  switch (kind) {
    case SampleKind::I16: {
      const auto bits = static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
      return i16_to_float(static_cast<std::int16_t>(bits));
    }
    case SampleKind::I32:
    case SampleKind::F32: {
      const std::uint32_t bits = std::to_integer<std::uint32_t>(p[0]) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
                                 (std::to_integer<std::uint32_t>(p[2]) << 16) |
                                 (std::to_integer<std::uint32_t>(p[3]) << 24);
      if (kind == SampleKind::I32) return static_cast<float>(static_cast<std::int32_t>(bits)) * 0x1p-31f;
      float value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
  return 0.0f;
}

Biquad low_pass(double w, double two_q) {
  const double s = std::sin(w);
  const double c = std::cos(w);
  const double alpha = s / two_q;
  const double a0 = 1 + alpha;
  Biquad q;
  q.b0 = static_cast<float>(((1 - c) * 0.5) / a0);
  q.b2 = q.b0;
  q.b1 = static_cast<float>((1 - c) / a0);
  q.a1 = static_cast<float>((-2 * c) / a0);
  q.a2 = static_cast<float>((1 - alpha) / a0);
  return q;
}

float run_stage(Biquad& q, float x) {
  const float y = q.b0 * x + q.z1;
  q.z1 = (q.b1 * x - q.a1 * y) + q.z2;
  q.z2 = q.b2 * x - q.a2 * y;
  return y;
}

std::int16_t to_i16(float y) {
  if (std::isnan(y)) return 0;
  y = std::clamp(y, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(y, -32768.0f, 32767.0f));
}

}  // namespace

std::vector<float> decode_samples(std::span<const std::byte> bytes, SampleKind kind) {
  const std::size_t width = sample_width(kind);
  std::vector<float> out(bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = decode_one(bytes.data() + i * width, kind);
  return out;
}

std::vector<float> downmix(std::span<const float> samples, std::size_t channels) {
  if (channels == 0) channels = 1;  // never given by the audio system; keep the samples as they are
  std::vector<float> out;
  out.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t count = std::min(channels, samples.size() - start);
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += samples[start + i];
    out.push_back(sum / static_cast<float>(count));
  }
  return out;
}

Resampler make_resampler(double source_rate, double target_rate) {
  Resampler r;
  r.ratio = source_rate / target_rate;
  r.filter_enabled = source_rate > target_rate;
  if (r.filter_enabled) {
    const double w = (0.45 * target_rate * two_pi) / source_rate;
    r.stage1 = low_pass(w, 1.0824);
    r.stage2 = low_pass(w, 2.6132);
  }
  return r;
}

std::vector<float> filter_samples(std::span<const float> samples, Biquad& stage1, Biquad& stage2) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = run_stage(stage2, run_stage(stage1, samples[i]));
  return out;
}

std::vector<std::int16_t> resample_chunk(Resampler& r, std::span<const float> samples) {
  const std::size_t n = samples.size();
  // A ratio that is not positive (a zero or missing rate) would never advance.
  if (n == 0 || !(r.ratio > 0.0) || !std::isfinite(r.ratio)) return {};
  std::vector<float> filtered;
  if (r.filter_enabled) filtered = filter_samples(samples, r.stage1, r.stage2);
  const std::span<const float> x = r.filter_enabled ? std::span<const float>(filtered) : samples;

  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(n) / r.ratio) + 2);
  const double length = static_cast<double>(n);
  double p = r.position;
  while (p < length) {
    const auto i = static_cast<std::size_t>(std::floor(p));
    const float prev = i == 0 ? r.last : x[i - 1];
    const float next = x[i];
    const auto frac = static_cast<float>(p - static_cast<double>(i));
    const float y = (next - prev) * frac + prev;
    out.push_back(to_i16(y));
    p = r.ratio + p;
    r.position = p;
  }
  r.position = p - length;
  r.last = x[n - 1];
  return out;
}

std::vector<std::int16_t> to_service_format(Resampler& resampler, std::vector<float> samples, std::size_t channels) {
  if (channels >= 2) samples = downmix(samples, channels);
  return resample_chunk(resampler, samples);
}

}  // namespace kw::audio
