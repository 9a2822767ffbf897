#include "core/images.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>

namespace kw::core::images {

namespace {

// ---- resampling ----

constexpr int weight_bits = 16;
constexpr std::int32_t weight_one = std::int32_t{1} << weight_bits;
constexpr std::int32_t rounding = weight_one / 2;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double triangle(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double radius(Filter f) { return f == Filter::lanczos3 ? 3.0 : 1.0; }
double kernel(Filter f, double x) { return f == Filter::lanczos3 ? lanczos3(x) : triangle(x); }

// For each output position along one axis: the first input position it reads, how many,
// and their fixed-point weights, which add up to exactly one.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` per output position
  std::uint32_t stride = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter filter) {
  const double scale = static_cast<double>(in) / out;
  // Downscaling widens the kernel by the same factor, so that every input pixel counts.
  const double widen = std::max(scale, 1.0);
  const double support = radius(filter) * widen;
  Taps taps;
  taps.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(static_cast<std::size_t>(out) * taps.stride, 0);
  std::vector<double> w(taps.stride);
  for (std::uint32_t x = 0; x < out; ++x) {
    const double center = (x + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(std::floor(center - support + 0.5), 0.0));
    const auto hi = std::min(static_cast<std::int64_t>(std::floor(center + support + 0.5)), std::int64_t{in});
    const auto n = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi - lo, 1, taps.stride));
    const auto start = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - n));
    double sum = 0.0;
    for (std::uint32_t k = 0; k < n; ++k) {
      w[k] = kernel(filter, (start + k - center + 0.5) / widen);
      sum += w[k];
    }
    std::int32_t* fixed = &taps.weights[static_cast<std::size_t>(x) * taps.stride];
    std::int32_t total = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      fixed[k] = sum != 0.0 ? static_cast<std::int32_t>(std::lround(w[k] / sum * weight_one)) : 0;
      total += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    fixed[largest] += weight_one - total;  // rounding leftovers go to the strongest tap
    taps.first[x] = start;
    taps.count[x] = n;
  }
  return taps;
}

std::uint8_t to_byte(std::int32_t acc) {
  return static_cast<std::uint8_t>(std::clamp(acc >> weight_bits, 0, 255));
}

// Rows [y0, y1) of `in` resampled along x into `out` (same rows).
template <std::uint32_t C>
void horizontal_rows(const Image& in, Image& out, const Taps& taps, std::uint32_t y0, std::uint32_t y1) {
  const std::size_t in_row = static_cast<std::size_t>(in.width) * C;
  const std::size_t out_row = static_cast<std::size_t>(out.width) * C;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* row = in.pixels.data() + y * in_row;
    std::uint8_t* dst = out.pixels.data() + y * out_row;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::int32_t* w = &taps.weights[static_cast<std::size_t>(x) * taps.stride];
      const std::uint8_t* src = row + static_cast<std::size_t>(taps.first[x]) * C;
      std::int32_t acc[C];
      std::fill(acc, acc + C, rounding);
      for (std::uint32_t k = 0; k < taps.count[x]; ++k)
        for (std::uint32_t c = 0; c < C; ++c) acc[c] += src[k * C + c] * w[k];
      for (std::uint32_t c = 0; c < C; ++c) dst[x * C + c] = to_byte(acc[c]);
    }
  }
}

// Output rows [y0, y1) of `out` resampled along y from `in` (same width).
void vertical_rows(const Image& in, Image& out, const Taps& taps, std::uint32_t y0, std::uint32_t y1) {
  const std::size_t row_bytes = static_cast<std::size_t>(in.width) * in.channels;
  std::vector<std::int32_t> acc(row_bytes);
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::fill(acc.begin(), acc.end(), rounding);
    const std::int32_t* w = &taps.weights[static_cast<std::size_t>(y) * taps.stride];
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const std::uint8_t* src = in.pixels.data() + (taps.first[y] + k) * row_bytes;
      const std::int32_t weight = w[k];
      for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += src[i] * weight;
    }
    std::uint8_t* dst = out.pixels.data() + y * row_bytes;
    for (std::size_t i = 0; i < row_bytes; ++i) dst[i] = to_byte(acc[i]);
  }
}

// Runs `work(first, last)` over [0, n) in up to `threads` contiguous parts.
template <class Work>
void split_rows(std::uint32_t n, unsigned threads, const Work& work) {
  threads = std::clamp<unsigned>(threads, 1, std::max<std::uint32_t>(n, 1));
  if (threads == 1) return work(0u, n);
  std::vector<std::jthread> helpers;
  const std::uint32_t part = (n + threads - 1) / threads;
  for (unsigned t = 1; t < threads; ++t) {
    const std::uint32_t a = std::min(n, t * part), b = std::min(n, a + part);
    if (a < b) helpers.emplace_back([&work, a, b] { work(a, b); });
  }
  work(0u, std::min(n, part));
}

Image blank(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  Image out{width, height, channels, {}};
  out.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  return out;
}

Image resize_width(const Image& in, std::uint32_t width, Filter filter, unsigned threads) {
  const Taps taps = make_taps(in.width, width, filter);
  Image out = blank(width, in.height, in.channels);
  split_rows(in.height, threads, [&](std::uint32_t a, std::uint32_t b) {
    if (in.channels == 4) horizontal_rows<4>(in, out, taps, a, b);
    else horizontal_rows<3>(in, out, taps, a, b);
  });
  return out;
}

Image resize_height(const Image& in, std::uint32_t height, Filter filter, unsigned threads) {
  const Taps taps = make_taps(in.height, height, filter);
  Image out = blank(in.width, height, in.channels);
  split_rows(height, threads, [&](std::uint32_t a, std::uint32_t b) { vertical_rows(in, out, taps, a, b); });
  return out;
}

// ---- PNG ----

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

std::string error_text(int code) { return spng_strerror(code); }

std::expected<Bytes, std::string> encode(const Image& image, int filter_choice) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected("png header: " + error_text(SPNG_EMEM));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filter_choice);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = image.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (const int e = spng_set_ihdr(ctx.get(), &ihdr)) return std::unexpected("png header: " + error_text(e));
  if (const int e = spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, 0))
    return std::unexpected("png encode: " + error_text(e));
  if (const int e = spng_encode_chunks(ctx.get())) return std::unexpected("png finish: " + error_text(e));
  std::size_t length = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &length, &error), &std::free);
  if (!buffer) return std::unexpected("png finish: " + error_text(error ? error : SPNG_EMEM));
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return Bytes(bytes, bytes + length);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  const double r = std::min(static_cast<double>(n) / w, static_cast<double>(n) / h);
  const auto side = [r](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * r)));
  };
  return {side(w), side(h)};
}

unsigned default_resize_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

Image resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter, unsigned threads) {
  if (width == image.width && height == image.height) return image;
  if (width == image.width) return resize_height(image, height, filter, threads);
  const Image wide = resize_width(image, width, filter, threads);
  if (height == image.height) return wide;
  return resize_height(wide, height, filter, threads);
}

Image fit_within(const Image& image, std::uint32_t n, Filter filter, unsigned threads) {
  const auto [w, h] = fit_size(image.width, image.height, n);
  return resize(image, w, h, filter, threads);
}

std::expected<Bytes, std::string> encode_capture_png(const Image& image) {
  return encode(image, SPNG_FILTER_CHOICE_SUB);
}

std::expected<Bytes, std::string> encode_adaptive_png(const Image& image) {
  return encode(image, SPNG_FILTER_CHOICE_ALL);
}

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> png) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(error_text(SPNG_EMEM));
  spng_set_image_limits(ctx.get(), max_decoded_side, max_decoded_side);
  spng_set_chunk_limits(ctx.get(), max_chunk_bytes, max_kept_chunk_bytes);
  if (const int e = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return std::unexpected(error_text(e));
  spng_ihdr ihdr{};
  if (const int e = spng_get_ihdr(ctx.get(), &ihdr)) return std::unexpected(error_text(e));
  spng_trns trns{};
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || spng_get_trns(ctx.get(), &trns) == 0;
  const int format = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  std::size_t size = 0;
  if (const int e = spng_decoded_image_size(ctx.get(), format, &size)) return std::unexpected(error_text(e));
  if (size > max_decoded_bytes) {
    return std::unexpected("image of " + std::to_string(ihdr.width) + "×" + std::to_string(ihdr.height) +
                           " exceeds the decoding limit");
  }
  Image image{ihdr.width, ihdr.height, alpha ? 4u : 3u, {}};
  image.pixels.resize(size);
  if (const int e = spng_decode_image(ctx.get(), image.pixels.data(), size, format, alpha ? SPNG_DECODE_TRNS : 0))
    return std::unexpected(error_text(e));
  return image;
}

}  // namespace kw::core::images
