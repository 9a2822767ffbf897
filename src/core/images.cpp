#include "core/images.hpp"

#include <spng.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>

#include "base/shared_library.hpp"

namespace kw::core::images {

namespace {

// The inner loops are built twice, for AVX2 where the processor has it and for the baseline;
// integer arithmetic gives the same bytes either way. A ThreadSanitizer build keeps the
// baseline only: it would instrument the clones' resolver, which the loader runs before the
// sanitizer's runtime has started.
#if defined(__SANITIZE_THREAD__)
#define KW_THREAD_SANITIZER
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KW_THREAD_SANITIZER
#endif
#endif
#if defined(__x86_64__) && defined(__ELF__) && !defined(KW_THREAD_SANITIZER)
#define KW_WIDE_LANES [[gnu::target_clones("avx2", "default")]]
#else
#define KW_WIDE_LANES
#endif

// ---- threads ----

// Runs parts [0, parts) on up to `threads` threads, each taking the next part when it is done
// with one; `make_worker()` gives every thread its own worker with its own scratch. A part's
// output depends on the part alone, so the bytes are the same for any number of threads.
template <class MakeWorker>
void for_each_part(std::uint32_t parts, unsigned threads, const MakeWorker& make_worker) {
  std::atomic<std::uint32_t> next{0};
  const auto run = [&] {
    auto work = make_worker();
    for (std::uint32_t part; (part = next.fetch_add(1, std::memory_order_relaxed)) < parts;) work(part);
  };
  threads = std::clamp<unsigned>(threads, 1, std::max<std::uint32_t>(parts, 1));
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(run);
  run();
}

// Calls `f.operator()<C>()` with the channel count as a constant.
template <class F>
void with_channels(std::uint32_t channels, const F& f) {
  switch (channels) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 3: return f.template operator()<3>();
    default: return f.template operator()<4>();
  }
}

// ---- resampling ----

// Weights in 14-bit fixed point, so that a weight and a value share a 16-bit lane. The
// vertical pass runs first and keeps 6 bits below the pixel's own for the horizontal one.
constexpr int weight_bits = 14;
constexpr std::int32_t weight_one = std::int32_t{1} << weight_bits;
constexpr int extra_bits = 6;
constexpr int vertical_shift = weight_bits - extra_bits;
constexpr int horizontal_shift = weight_bits + extra_bits;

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
  std::vector<std::int16_t> weights;  // `stride` per output position, zero past its count
  std::uint32_t stride = 0;           // whole groups of lanes for the horizontal pass
};

// Weights the horizontal pass multiplies at once: one 256-bit register of 16-bit lanes.
constexpr std::uint32_t lane_group = 16;

// The weights of one output position: `n` taps from input position `start`.
std::vector<std::int32_t> fixed_weights(Filter filter, std::uint32_t start, std::uint32_t n, double center,
                                        double widen) {
  std::vector<double> w(n);
  double sum = 0.0;
  for (std::uint32_t k = 0; k < n; ++k) {
    w[k] = kernel(filter, (start + k - center + 0.5) / widen);
    sum += w[k];
  }
  std::vector<std::int32_t> fixed(n);
  std::int32_t total = 0;
  std::uint32_t largest = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    fixed[k] = sum != 0.0 ? static_cast<std::int32_t>(std::lround(w[k] / sum * weight_one)) : 0;
    total += fixed[k];
    if (fixed[k] > fixed[largest]) largest = k;
  }
  fixed[largest] += weight_one - total;  // rounding leftovers go to the strongest tap
  return fixed;
}

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter filter) {
  const double scale = static_cast<double>(in) / out;
  // Downscaling widens the kernel by the same factor, so that every input pixel counts.
  const double widen = std::max(scale, 1.0);
  const double support = radius(filter) * widen;
  const auto window = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  std::vector<std::vector<std::int32_t>> all(out);
  Taps taps;
  taps.first.resize(out);
  taps.count.resize(out);
  std::uint32_t widest = 1;
  for (std::uint32_t x = 0; x < out; ++x) {
    const double center = (x + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(std::floor(center - support + 0.5), 0.0));
    const auto hi = std::min(static_cast<std::int64_t>(std::floor(center + support + 0.5)), std::int64_t{in});
    const auto n = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi - lo, 1, window));
    auto start = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - n));
    std::vector<std::int32_t> w = fixed_weights(filter, start, n, center, widen);
    // Taps that round to nothing cost a multiply each and change nothing.
    const auto nonzero = [](std::int32_t v) { return v != 0; };
    const auto begin = std::find_if(w.begin(), w.end(), nonzero);
    const auto end = std::find_if(w.rbegin(), w.rend(), nonzero).base();
    start += static_cast<std::uint32_t>(begin - w.begin());
    all[x].assign(begin, end);
    taps.first[x] = start;
    taps.count[x] = static_cast<std::uint32_t>(all[x].size());
    widest = std::max(widest, taps.count[x]);
  }
  taps.stride = (widest + lane_group - 1) / lane_group * lane_group;
  taps.weights.assign(static_cast<std::size_t>(out) * taps.stride, 0);
  for (std::uint32_t x = 0; x < out; ++x)
    std::copy(all[x].begin(), all[x].end(), taps.weights.begin() + static_cast<std::ptrdiff_t>(x) * taps.stride);
  return taps;
}

// `sums[i]` += the weighted values of `count` rows, `row_bytes` apart, two rows at a time so
// that each step is a 16-bit multiply-add pair.
KW_WIDE_LANES void add_weighted_rows(const std::uint8_t* src, std::size_t row_bytes, const std::int16_t* weights,
                                     std::uint32_t count, std::int32_t* sums, std::size_t values) {
  std::uint32_t k = 0;
  for (; k + 1 < count; k += 2) {
    const std::uint8_t* a = src + k * row_bytes;
    const std::uint8_t* b = a + row_bytes;
    const std::int16_t wa = weights[k], wb = weights[k + 1];
    for (std::size_t i = 0; i < values; ++i) sums[i] += static_cast<std::int16_t>(a[i]) * wa + static_cast<std::int16_t>(b[i]) * wb;
  }
  if (k < count) {
    const std::uint8_t* a = src + k * row_bytes;
    const std::int16_t wa = weights[k];
    for (std::size_t i = 0; i < values; ++i) sums[i] += static_cast<std::int16_t>(a[i]) * wa;
  }
}

// `width` outputs of one channel, `channels` apart in `dst`, each the dot product of `stride`
// weights with the plane from its first tap.
KW_WIDE_LANES void weigh_plane(const std::int16_t* plane, const std::uint32_t* first, const std::int16_t* weights,
                               std::uint32_t stride, std::uint32_t width, std::uint8_t* dst, std::uint32_t channels) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::int16_t* src = plane + first[x];
    const std::int16_t* w = weights + static_cast<std::size_t>(x) * stride;
    std::int32_t sum = std::int32_t{1} << (horizontal_shift - 1);
    for (std::uint32_t k = 0; k < stride; k += lane_group)
      for (std::uint32_t j = 0; j < lane_group; ++j) sum += src[k + j] * w[k + j];
    dst[static_cast<std::size_t>(x) * channels] = static_cast<std::uint8_t>(std::clamp(sum >> horizontal_shift, 0, 255));
  }
}

// Pixels of a row handled at once by the vertical pass: its sums stay in the first cache.
constexpr std::uint32_t vertical_block = 256;

// Output row `y` of the vertical pass: the input's width in values 6 bits finer than a pixel,
// one plane per channel (plane c starts at c × `plane_size`).
template <std::uint32_t C>
void vertical_row(const Image& in, const Taps& taps, std::uint32_t y, std::int32_t* sums, std::int16_t* planes,
                  std::size_t plane_size) {
  const std::size_t row_bytes = static_cast<std::size_t>(in.width) * C;
  const std::uint8_t* top = in.pixels.data() + taps.first[y] * row_bytes;
  const std::int16_t* weights = &taps.weights[static_cast<std::size_t>(y) * taps.stride];
  for (std::uint32_t x0 = 0; x0 < in.width; x0 += vertical_block) {
    const std::uint32_t pixels = std::min(vertical_block, in.width - x0);
    const std::size_t values = std::size_t{pixels} * C;
    std::fill(sums, sums + values, std::int32_t{1} << (vertical_shift - 1));
    add_weighted_rows(top + std::size_t{x0} * C, row_bytes, weights, taps.count[y], sums, values);
    for (std::uint32_t j = 0; j < pixels; ++j)
      for (std::uint32_t c = 0; c < C; ++c)
        planes[c * plane_size + x0 + j] = static_cast<std::int16_t>(sums[j * C + c] >> vertical_shift);
  }
}

// Output row of the horizontal pass from the planes of `vertical_row`.
template <std::uint32_t C>
void horizontal_row(const std::int16_t* planes, std::size_t plane_size, const Taps& taps, std::uint32_t width,
                    std::uint8_t* dst) {
  for (std::uint32_t c = 0; c < C; ++c)
    weigh_plane(planes + c * plane_size, taps.first.data(), taps.weights.data(), taps.stride, width, dst + c, C);
}

// Output rows computed by one part of the work.
constexpr std::uint32_t rows_per_part = 8;

template <std::uint32_t C>
void resample(const Image& in, Image& out, const Taps& across, const Taps& down, unsigned threads) {
  // Zeros past the input's width: the horizontal pass reads whole lanes there, at weight 0.
  const std::size_t plane_size = in.width + across.stride;
  const std::size_t out_row = static_cast<std::size_t>(out.width) * C;
  for_each_part((out.height + rows_per_part - 1) / rows_per_part, threads, [&] {
    return [&, sums = std::vector<std::int32_t>(std::size_t{vertical_block} * C),
            planes = std::vector<std::int16_t>(plane_size * C)](std::uint32_t part) mutable {
      const std::uint32_t end = std::min(out.height, (part + 1) * rows_per_part);
      for (std::uint32_t y = part * rows_per_part; y < end; ++y) {
        vertical_row<C>(in, down, y, sums.data(), planes.data(), plane_size);
        horizontal_row<C>(planes.data(), plane_size, across, out.width, out.pixels.data() + y * out_row);
      }
    };
  });
}

// ---- PNG ----

// libspng, opened at the first image rather than with the program.
#define KW_SPNG_FUNCTIONS(X) \
  X(spng_ctx_free) \
  X(spng_ctx_new) \
  X(spng_decode_image) \
  X(spng_decoded_image_size) \
  X(spng_encode_chunks) \
  X(spng_encode_image) \
  X(spng_get_ihdr) \
  X(spng_get_png_buffer) \
  X(spng_get_trns) \
  X(spng_set_chunk_limits) \
  X(spng_set_ihdr) \
  X(spng_set_image_limits) \
  X(spng_set_option) \
  X(spng_set_png_buffer) \
  X(spng_strerror)

struct Spng {
  KW_SPNG_FUNCTIONS(KW_LIBRARY_POINTER)
};

void bind_all(base::SharedLibrary& library, Spng& table) { KW_SPNG_FUNCTIONS(KW_LIBRARY_BIND) }

std::expected<const Spng*, std::string> spng() { return base::library_table("libspng.so.0", bind_all); }

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { (*spng())->spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

std::string error_text(const Spng& png, int code) { return png.spng_strerror(code); }

std::expected<Bytes, std::string> encode(const Image& image, int filter_choice) {
  const auto library = spng();
  if (!library) return std::unexpected("png: " + library.error());
  const Spng& png = **library;
  Context ctx(png.spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected("png header: " + error_text(png, SPNG_EMEM));
  png.spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  png.spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filter_choice);
  png.spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = image.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (const int e = png.spng_set_ihdr(ctx.get(), &ihdr)) return std::unexpected("png header: " + error_text(png, e));
  if (const int e = png.spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, 0))
    return std::unexpected("png encode: " + error_text(png, e));
  if (const int e = png.spng_encode_chunks(ctx.get())) return std::unexpected("png finish: " + error_text(png, e));
  std::size_t length = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(png.spng_get_png_buffer(ctx.get(), &length, &error), &std::free);
  if (!buffer) return std::unexpected("png finish: " + error_text(png, error ? error : SPNG_EMEM));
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
  const Taps across = make_taps(image.width, width, filter), down = make_taps(image.height, height, filter);
  Image out{width, height, image.channels, {}};
  out.pixels.resize(static_cast<std::size_t>(width) * height * image.channels);
  with_channels(image.channels, [&]<std::uint32_t C>() { resample<C>(image, out, across, down, threads); });
  return out;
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

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> file) {
  const auto library = spng();
  if (!library) return std::unexpected("png: " + library.error());
  const Spng& png = **library;
  Context ctx(png.spng_ctx_new(0));
  if (!ctx) return std::unexpected(error_text(png, SPNG_EMEM));
  png.spng_set_image_limits(ctx.get(), max_decoded_side, max_decoded_side);
  png.spng_set_chunk_limits(ctx.get(), max_chunk_bytes, max_kept_chunk_bytes);
  if (const int e = png.spng_set_png_buffer(ctx.get(), file.data(), file.size()))
    return std::unexpected(error_text(png, e));
  spng_ihdr ihdr{};
  if (const int e = png.spng_get_ihdr(ctx.get(), &ihdr)) return std::unexpected(error_text(png, e));
  spng_trns trns{};
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || png.spng_get_trns(ctx.get(), &trns) == 0;
  const int format = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  std::size_t size = 0;
  if (const int e = png.spng_decoded_image_size(ctx.get(), format, &size)) return std::unexpected(error_text(png, e));
  if (size > max_decoded_bytes) {
    return std::unexpected("image of " + std::to_string(ihdr.width) + "×" + std::to_string(ihdr.height) +
                           " exceeds the decoding limit");
  }
  Image image{ihdr.width, ihdr.height, alpha ? 4u : 3u, {}};
  image.pixels.resize(size);
  if (const int e = png.spng_decode_image(ctx.get(), image.pixels.data(), size, format, alpha ? SPNG_DECODE_TRNS : 0))
    return std::unexpected(error_text(png, e));
  return image;
}

}  // namespace kw::core::images
