#include "audio/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kw::audio {

namespace {

constexpr double two_pi = 6.283185307179586;

std::size_t sample_width(SampleKind kind) { return kind == SampleKind::I16 ? 2 : 4; }

std::uint32_t load_le32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
         (std::to_integer<std::uint32_t>(p[2]) << 16) | (std::to_integer<std::uint32_t>(p[3]) << 24);
}

float f32_at(const std::byte* p) {
  const std::uint32_t bits = load_le32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// One loop per kind, so that each is a plain pass the compiler can vectorise.
template <class Convert>
void decode_each(std::span<const std::byte> bytes, std::size_t width, std::vector<float>& out, Convert convert) {
  const std::byte* p = bytes.data();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = convert(p + i * width);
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

// One section's coefficients and state in locals for the length of a pass: kept in the
// Biquad they would be stored and reloaded on every sample, as the output might alias them.
struct Stage {
  float b0, b1, b2, a1, a2, z1, z2;
  explicit Stage(const Biquad& q) : b0(q.b0), b1(q.b1), b2(q.b2), a1(q.a1), a2(q.a2), z1(q.z1), z2(q.z2) {}
  float run(float x) {
    const float y = b0 * x + z1;
    z1 = (b1 * x - a1 * y) + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  void store(Biquad& q) const {
    q.z1 = z1;
    q.z2 = z2;
  }
};

// The average of `count` samples, summed in order from +0.0.
float average(const float* s, std::size_t count) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) sum += s[i];
  return sum / static_cast<float>(count);
}

// The same for two samples, unrolled; from +0.0 too, so that even the sign of a zero is kept.
float average2(float left, float right) { return ((0.0f + left) + right) / 2.0f; }

std::int16_t to_i16(float y) {
  if (std::isnan(y)) return 0;
  y = std::clamp(y, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(y, -32768.0f, 32767.0f));
}

// A ratio that is not positive (a zero or missing rate) would never advance.
bool advances(const Resampler& r) { return r.ratio > 0.0 && std::isfinite(r.ratio); }

// p is never negative and below the chunk's length, so truncation is the floor; through a
// signed integer, whose conversions are single instructions.
std::int64_t floor_index(double p) { return static_cast<std::int64_t>(p); }

// Linear interpolation at the read positions from p on, between x[i - 1] (or the previous
// chunk's last sample) and x[i], until the end of the chunk or of `dst`; the number written.
// Out of line: a call in the loop around it would put p and the rest on the stack.
[[gnu::noinline]] std::size_t interpolate_into(std::span<std::int16_t> dst, std::span<const float> x, float last,
                                                 double ratio, double& position) {
  const double length = static_cast<double>(x.size());
  double p = position;
  std::size_t count = 0;
  for (; p < length && count < dst.size(); p = ratio + p) {
    const std::int64_t i = floor_index(p);
    const float prev = i == 0 ? last : x[static_cast<std::size_t>(i - 1)];
    const float next = x[static_cast<std::size_t>(i)];
    const auto frac = static_cast<float>(p - static_cast<double>(i));
    dst[count++] = to_i16((next - prev) * frac + prev);
  }
  position = p;
  return count;
}

// The room reserved is always enough; the growth is only a guard.
std::vector<std::int16_t> interpolate(Resampler& r, std::span<const float> x) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(static_cast<double>(x.size()) / r.ratio) + 2);
  const double length = static_cast<double>(x.size());
  double p = r.position;
  std::size_t count = interpolate_into(out, x, r.last, r.ratio, p);
  while (p < length) {
    out.resize(out.size() * 2);
    count += interpolate_into(std::span(out).subspan(count), x, r.last, r.ratio, p);
  }
  out.resize(count);
  r.position = p - length;
  r.last = x.back();
  return out;
}

// The filter and the interpolation in one pass. The interpolation runs a few samples behind
// the filter, on samples filtered long enough ago that its work never waits for the filter's
// chain of dependent operations and fills the gaps in it instead; the few samples in between
// stay in a small ring, not in a buffer of the whole chunk.
constexpr std::size_t fused_lag = 4;
constexpr std::size_t fused_ring = 8;  // a power of two above the lag

// What the fused pass carries from one step to the next.
struct FusedState {
  Stage first, second;
  double p;        // read position of the next output
  std::int64_t i;  // its right-hand sample, trunc(p)
  float recent[fused_ring];  // sample j filtered at recent[j % fused_ring]; the previous chunk's last at index -1
};

// Steps from `step` on over n samples, `mono(k)` giving the k-th, until all are done or `dst`
// is full; the step it stopped at. Step s filters sample s (while s < n) and emits the
// output whose right-hand sample is s - fused_lag, if there is one: the same operations as
// `filter_samples` and then `interpolate_into`. Out of line, as `interpolate_into`.
template <class Mono>
[[gnu::noinline]] std::size_t fused_steps(std::span<std::int16_t> dst, std::size_t& count, std::size_t step,
                                          std::size_t n, Mono mono, double ratio, FusedState& state) {
  Stage first = state.first, second = state.second;
  double p = state.p;
  std::int64_t i = state.i;
  std::size_t written = count;
  auto emit = [&](std::size_t s) {
    const auto j = static_cast<std::int64_t>(s - fused_lag);
    if (j != i) return;
    const float prev = state.recent[static_cast<std::size_t>(j - 1) % fused_ring];
    const float next = state.recent[static_cast<std::size_t>(j) % fused_ring];
    const auto frac = static_cast<float>(p - static_cast<double>(i));
    dst[written++] = to_i16((next - prev) * frac + prev);
    p = ratio + p;
    i = floor_index(p);
  };
  for (; step < n && written < dst.size(); ++step) {
    state.recent[step % fused_ring] = second.run(first.run(mono(step)));
    emit(step);
  }
  for (; step < n + fused_lag && written < dst.size(); ++step) emit(step);
  state.first = first;
  state.second = second;
  state.p = p;
  state.i = i;
  count = written;
  return step;
}

// The room reserved is always enough; the growth is only a guard, as in `interpolate`.
template <class Mono>
std::vector<std::int16_t> filter_and_interpolate(Resampler& r, std::size_t n, Mono mono) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(static_cast<double>(n) / r.ratio) + 2);
  FusedState state{Stage(r.stage1), Stage(r.stage2), r.position, floor_index(r.position), {}};
  state.recent[fused_ring - 1] = r.last;
  std::size_t count = 0;
  std::size_t step = fused_steps(out, count, 0, n, mono, r.ratio, state);
  while (step < n + fused_lag) {
    out.resize(out.size() * 2);
    step = fused_steps(out, count, step, n, mono, r.ratio, state);
  }
  out.resize(count);
  state.first.store(r.stage1);
  state.second.store(r.stage2);
  r.position = state.p - static_cast<double>(n);
  r.last = state.recent[(n - 1) % fused_ring];
  return out;
}

// The fused pass counts on at most one output per sample.
bool fusable(const Resampler& r) { return r.filter_enabled && r.ratio >= 1.0; }

}  // namespace

std::vector<float> decode_samples(std::span<const std::byte> bytes, SampleKind kind) {
  const std::size_t width = sample_width(kind);
  std::vector<float> out(bytes.size() / width);
  switch (kind) {
    case SampleKind::I16:
      decode_each(bytes, width, out, [](const std::byte* p) {
        const auto bits = static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
        return i16_to_float(static_cast<std::int16_t>(bits));
      });
      break;
    case SampleKind::I32:
      decode_each(bytes, width, out, [](const std::byte* p) {
        return static_cast<float>(static_cast<std::int32_t>(load_le32(p))) * 0x1p-31f;
      });
      break;
    case SampleKind::F32:
      decode_each(bytes, width, out, [](const std::byte* p) { return f32_at(p); });
      break;
  }
  return out;
}

std::vector<float> downmix(std::span<const float> samples, std::size_t channels) {
  if (channels == 0) channels = 1;  // never given by the audio system; keep the samples as they are
  std::vector<float> out((samples.size() + channels - 1) / channels);
  const std::size_t whole = samples.size() / channels;
  const float* s = samples.data();
  if (channels == 2) {
    for (std::size_t k = 0; k < whole; ++k) out[k] = average2(s[2 * k], s[2 * k + 1]);
  } else {
    for (std::size_t k = 0; k < whole; ++k) out[k] = average(s + k * channels, channels);
  }
  if (whole < out.size()) out[whole] = average(s + whole * channels, samples.size() - whole * channels);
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
  Stage first(stage1), second(stage2);
  for (std::size_t k = 0; k < samples.size(); ++k) out[k] = second.run(first.run(samples[k]));
  first.store(stage1);
  second.store(stage2);
  return out;
}

std::vector<std::int16_t> resample_chunk(Resampler& r, std::span<const float> samples) {
  if (samples.empty() || !advances(r)) return {};
  if (fusable(r)) {
    const float* x = samples.data();
    return filter_and_interpolate(r, samples.size(), [x](std::size_t k) { return x[k]; });
  }
  if (!r.filter_enabled) return interpolate(r, samples);
  return interpolate(r, filter_samples(samples, r.stage1, r.stage2));
}

std::vector<std::int16_t> to_service_format(Resampler& resampler, std::vector<float> samples, std::size_t channels) {
  // The common stereo capture: the downmix goes into the filter's pass instead of one of its own.
  if (channels == 2 && samples.size() % 2 == 0 && !samples.empty() && fusable(resampler) && advances(resampler)) {
    const float* s = samples.data();
    return filter_and_interpolate(resampler, samples.size() / 2, [s](std::size_t k) { return average2(s[2 * k], s[2 * k + 1]); });
  }
  if (channels >= 2) samples = downmix(samples, channels);
  return resample_chunk(resampler, samples);
}

std::vector<std::int16_t> to_service_format(Resampler& resampler, std::span<const std::byte> bytes, SampleKind kind,
                                            std::size_t channels) {
  // A float sample is a plain load, which the filter's pass takes in its stride; the integer
  // kinds convert faster in a vectorised pass of their own.
  const std::size_t samples = bytes.size() / sample_width(kind);
  if (kind == SampleKind::F32 && (channels == 1 || channels == 2) && samples % channels == 0 && samples != 0 &&
      fusable(resampler) && advances(resampler)) {
    const std::byte* b = bytes.data();
    if (channels == 1) return filter_and_interpolate(resampler, samples, [b](std::size_t k) { return f32_at(b + 4 * k); });
    return filter_and_interpolate(resampler, samples / 2,
                                  [b](std::size_t k) { return average2(f32_at(b + 8 * k), f32_at(b + 8 * k + 4)); });
  }
  return to_service_format(resampler, decode_samples(bytes, kind), channels);
}

}  // namespace kw::audio
