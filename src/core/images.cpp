#include "core/images.hpp"

#include <spng.h>
#define ZLIB_CONST  // zlib reads through pointers to const
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>

namespace kw::core::images {

namespace {

// The inner loops are built twice, for AVX2 where the processor has it and for the baseline;
// integer arithmetic gives the same bytes either way.
#if defined(__x86_64__) && defined(__ELF__)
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

// ---- PNG writing ----

enum RowFilter : std::uint8_t { filter_none, filter_sub, filter_up, filter_average, filter_paeth };

// Filter arithmetic is modulo 256, on 8-bit lanes where it can be.
std::uint8_t wrap(int v) { return static_cast<std::uint8_t>(v); }
std::uint8_t magnitude(std::uint8_t v) { return std::min(v, wrap(-v)); }  // |v| read as a signed byte

std::uint8_t paeth(std::int16_t a, std::int16_t b, std::int16_t c) {
  const auto pa = static_cast<std::int16_t>(std::abs(b - c)), pb = static_cast<std::int16_t>(std::abs(a - c)),
             pc = static_cast<std::int16_t>(std::abs(a + b - 2 * c));
  return wrap(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Byte i of a row filtered with F, for a byte with a pixel to its left.
template <RowFilter F>
std::uint8_t filtered(const std::uint8_t* row, const std::uint8_t* prev, std::size_t i, std::size_t bpp) {
  const std::uint8_t x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
  if constexpr (F == filter_none) return x;
  if constexpr (F == filter_sub) return wrap(x - a);
  if constexpr (F == filter_up) return wrap(x - b);
  if constexpr (F == filter_average) return wrap(x - ((a + b) >> 1));
  return wrap(x - paeth(a, b, c));
}

// The first pixel has nothing to its left: a and c are 0, so Average is x - b/2 and Paeth is
// x - b.
std::uint8_t filtered_first(RowFilter f, std::uint8_t x, std::uint8_t b) {
  switch (f) {
    case filter_none:
    case filter_sub: return x;
    case filter_average: return wrap(x - (b >> 1));
    default: return wrap(x - b);
  }
}

// The usual adaptive choice: the filter whose output, read as signed bytes, has the smallest
// sum of magnitudes; the first of equals in type order. `prev` is the row above (zeros for
// the first row), `bpp` the bytes of one pixel.
KW_WIDE_LANES RowFilter best_filter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                                    std::size_t bpp) {
  std::array<std::uint32_t, 5> sums{};
  for (std::size_t i = 0; i < std::min(bpp, n); ++i)
    for (std::uint8_t f = 0; f < 5; ++f) sums[f] += magnitude(filtered_first(RowFilter(f), row[i], prev[i]));
  // In blocks whose sums fit 16-bit lanes (each magnitude is at most 128).
  constexpr std::size_t block = 256;
  for (std::size_t at = bpp; at < n; at += block) {
    const std::size_t end = std::min(n, at + block);
    std::uint16_t none = 0, sub = 0, up = 0, average = 0, paeth_sum = 0;
    for (std::size_t i = at; i < end; ++i) {
      none = static_cast<std::uint16_t>(none + magnitude(filtered<filter_none>(row, prev, i, bpp)));
      sub = static_cast<std::uint16_t>(sub + magnitude(filtered<filter_sub>(row, prev, i, bpp)));
      up = static_cast<std::uint16_t>(up + magnitude(filtered<filter_up>(row, prev, i, bpp)));
      average = static_cast<std::uint16_t>(average + magnitude(filtered<filter_average>(row, prev, i, bpp)));
      paeth_sum = static_cast<std::uint16_t>(paeth_sum + magnitude(filtered<filter_paeth>(row, prev, i, bpp)));
    }
    sums[0] += none;
    sums[1] += sub;
    sums[2] += up;
    sums[3] += average;
    sums[4] += paeth_sum;
  }
  return static_cast<RowFilter>(std::min_element(sums.begin(), sums.end()) - sums.begin());
}

template <RowFilter F>
void filter_rest(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                 std::uint8_t* out) {
  for (std::size_t i = bpp; i < n; ++i) out[i] = filtered<F>(row, prev, i, bpp);
}

KW_WIDE_LANES void filter_row(RowFilter f, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                              std::size_t bpp, std::uint8_t* out) {
  for (std::size_t i = 0; i < std::min(bpp, n); ++i) out[i] = filtered_first(f, row[i], prev[i]);
  switch (f) {
    case filter_none: return filter_rest<filter_none>(row, prev, n, bpp, out);
    case filter_sub: return filter_rest<filter_sub>(row, prev, n, bpp, out);
    case filter_up: return filter_rest<filter_up>(row, prev, n, bpp, out);
    case filter_average: return filter_rest<filter_average>(row, prev, n, bpp, out);
    case filter_paeth: return filter_rest<filter_paeth>(row, prev, n, bpp, out);
  }
}

void put_be32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be32(Bytes& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  put_be32(&out[out.size() - 4], v);
}

// Appends a chunk whose data `write_data(out)` appends.
template <class WriteData>
void put_chunk(Bytes& out, const char (&type)[5], const WriteData& write_data) {
  const std::size_t at = out.size();
  put_be32(out, 0);
  out.insert(out.end(), type, type + 4);
  write_data(out);
  put_be32(&out[at], static_cast<std::uint32_t>(out.size() - at - 8));
  put_be32(out, static_cast<std::uint32_t>(crc32_z(0, &out[at + 4], out.size() - at - 4)));
}

// The image data is deflated in strips of whole rows, each on its own thread, primed with the
// filtered bytes just before it so that little is lost to the cut; the strips join into one
// zlib stream. Their size is fixed, so the bytes do not depend on the thread count.
constexpr std::size_t strip_bytes = std::size_t{256} << 10;
constexpr std::size_t window_bytes = std::size_t{32} << 10;

struct Strip {
  Bytes deflated;
  std::uint32_t adler = 1;  // of the strip's own filtered bytes
  std::size_t length = 0;   // of those bytes
  std::string error;
};

// One thread's deflate state and scratch, kept from strip to strip.
class StripWriter {
 public:
  StripWriter(const Image& image, bool adaptive) : image_(image), adaptive_(adaptive), zeros_(row_bytes(), 0) {
    init_ = deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_FILTERED);
  }
  ~StripWriter() {
    if (init_ == Z_OK) deflateEnd(&z_);
  }
  StripWriter(const StripWriter&) = delete;
  StripWriter& operator=(const StripWriter&) = delete;

  // Rows [first, last) filtered and deflated, ending on a byte boundary; the last strip of the
  // image ends the stream.
  Strip write(std::uint32_t first, std::uint32_t last) {
    const std::size_t line = row_bytes() + 1;
    // The rows before the strip, filtered again here, give deflate its window.
    const auto primer_rows =
        static_cast<std::uint32_t>(std::min<std::size_t>(first, (window_bytes + line - 1) / line));
    filter_rows(first - primer_rows, last);
    const std::size_t primer = primer_rows * line, dictionary = std::min(primer, window_bytes);
    Strip strip;
    strip.length = (last - first) * line;
    const std::uint8_t* data = filtered_.data() + primer;
    strip.adler = static_cast<std::uint32_t>(adler32_z(1, data, strip.length));
    if (init_ != Z_OK) {
      strip.error = zError(init_);
      return strip;
    }
    deflateReset(&z_);
    if (dictionary > 0) deflateSetDictionary(&z_, data - dictionary, static_cast<uInt>(dictionary));
    const bool final = last == image_.height;
    // A sync flush ends with an empty stored block: a few bytes beyond the bound.
    strip.deflated.resize(deflateBound(&z_, strip.length) + 16);
    z_.next_in = data;
    z_.avail_in = static_cast<uInt>(strip.length);
    z_.next_out = strip.deflated.data();
    z_.avail_out = static_cast<uInt>(strip.deflated.size());
    const int e = deflate(&z_, final ? Z_FINISH : Z_SYNC_FLUSH);
    if (e != (final ? Z_STREAM_END : Z_OK) || z_.avail_in != 0) {
      strip.error = z_.msg ? z_.msg : zError(e);
      return strip;
    }
    strip.deflated.resize(strip.deflated.size() - z_.avail_out);
    return strip;
  }

 private:
  std::size_t row_bytes() const { return static_cast<std::size_t>(image_.width) * image_.channels; }

  void filter_rows(std::uint32_t from, std::uint32_t last) {
    const std::size_t n = row_bytes(), line = n + 1;
    filtered_.resize((last - from) * line);
    for (std::uint32_t y = from; y < last; ++y) {
      const std::uint8_t* row = image_.pixels.data() + y * n;
      const std::uint8_t* prev = y == 0 ? zeros_.data() : row - n;
      const RowFilter f = adaptive_ ? best_filter(row, prev, n, image_.channels) : filter_sub;
      std::uint8_t* out = &filtered_[(y - from) * line];
      out[0] = f;
      filter_row(f, row, prev, n, image_.channels, out + 1);
    }
  }

  const Image& image_;
  bool adaptive_;
  Bytes zeros_;
  Bytes filtered_;
  z_stream z_{};
  int init_ = Z_OK;
};

std::expected<Bytes, std::string> encode(const Image& image, bool adaptive, unsigned threads) {
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * image.channels;
  if (image.width < 1 || image.height < 1 || image.width > 0x7fffffffu || image.height > 0x7fffffffu)
    return std::unexpected("png header: invalid image size");
  if (image.channels != 3 && image.channels != 4) return std::unexpected("png header: not RGB or RGBA");
  if (image.pixels.size() != row_bytes * image.height)
    return std::unexpected("png header: pixels do not match the image size");

  const auto rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, strip_bytes / (row_bytes + 1)));
  const std::uint32_t count = (image.height + rows - 1) / rows;
  std::vector<Strip> strips(count);
  for_each_part(count, threads, [&] {
    return [&, writer = std::make_unique<StripWriter>(image, adaptive)](std::uint32_t s) {
      strips[s] = writer->write(s * rows, std::min(image.height, (s + 1) * rows));
    };
  });
  std::size_t deflated = 0;
  for (const Strip& strip : strips) {
    if (!strip.error.empty()) return std::unexpected("png encode: " + strip.error);
    deflated += strip.deflated.size();
  }
  if (deflated > 0x7fffffffu - 6) return std::unexpected("png finish: image data too large for one chunk");

  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.reserve(png.size() + 25 + 12 + 6 + deflated + 12);
  put_chunk(png, "IHDR", [&](Bytes& out) {
    put_be32(out, image.width);
    put_be32(out, image.height);
    out.insert(out.end(), {8, static_cast<std::uint8_t>(image.channels == 4 ? 6 : 2), 0, 0, 0});
  });
  // One IDAT: the zlib header (deflate, 32K window, fastest level), the strips, the checksum
  // of all filtered bytes.
  put_chunk(png, "IDAT", [&](Bytes& out) {
    out.insert(out.end(), {0x78, 0x01});
    std::uint32_t adler = 1;
    for (const Strip& strip : strips) {
      out.insert(out.end(), strip.deflated.begin(), strip.deflated.end());
      adler = static_cast<std::uint32_t>(adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.length)));
    }
    put_be32(out, adler);
  });
  put_chunk(png, "IEND", [](Bytes&) {});
  return png;
}

// ---- PNG reading ----

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

std::string error_text(int code) { return spng_strerror(code); }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  const double r = std::min(static_cast<double>(n) / w, static_cast<double>(n) / h);
  const auto side = [r](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * r)));
  };
  return {side(w), side(h)};
}

unsigned default_image_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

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

std::expected<Bytes, std::string> encode_capture_png(const Image& image, unsigned threads) {
  return encode(image, false, threads);
}

std::expected<Bytes, std::string> encode_adaptive_png(const Image& image, unsigned threads) {
  return encode(image, true, threads);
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
