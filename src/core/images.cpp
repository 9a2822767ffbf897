#include "core/images.hpp"

#include <spng.h>
#include <zlib.h>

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

// ---- PNG writing ----

// The image is written in blocks of whole rows, about 256 KiB of filtered bytes each, on as
// many threads as asked: each block's rows are filtered and deflated on their own, with the
// 32 KiB of filtered rows before the block (filtered again) as the dictionary, and the block
// ends on a byte boundary (a sync flush); the blocks joined make one zlib stream. The blocks
// depend on the image alone, and so do the bytes.
constexpr std::size_t deflate_block = std::size_t{256} << 10;
constexpr std::size_t deflate_window = std::size_t{32} << 10;

enum RowFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Each filter of one row of `n` bytes, `bpp` bytes to a pixel, given the row above (zeros
// above the first).
KW_WIDE_LANES void sub_row(const std::uint8_t* __restrict row, std::size_t n, std::size_t bpp,
                           std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < bpp; ++i) out[i] = row[i];
  for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
}

KW_WIDE_LANES void up_row(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                          std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

KW_WIDE_LANES void average_row(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
                               std::size_t n, std::size_t bpp, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < bpp; ++i) out[i] = static_cast<std::uint8_t>(row[i] - (above[i] >> 1));
  for (std::size_t i = bpp; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(row[i] - ((std::uint16_t{row[i - bpp]} + above[i]) >> 1));
}

KW_WIDE_LANES void paeth_row(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                             std::size_t bpp, std::uint8_t* __restrict out) {
  // With nothing to the left, the predictor is the byte above.
  for (std::size_t i = 0; i < bpp; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
  for (std::size_t i = bpp; i < n; ++i) {
    const std::int16_t a = row[i - bpp], b = above[i], c = above[i - bpp];
    const std::int16_t pa = static_cast<std::int16_t>(std::abs(b - c));
    const std::int16_t pb = static_cast<std::int16_t>(std::abs(a - c));
    const std::int16_t pc = static_cast<std::int16_t>(std::abs(a + b - 2 * c));
    const std::int16_t predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    out[i] = static_cast<std::uint8_t>(row[i] - predicted);
  }
}

// The bytes read as signed, summed in magnitude: the smaller, the better they deflate.
KW_WIDE_LANES std::uint32_t signed_magnitude(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(std::abs(static_cast<std::int8_t>(bytes[i])));
  return sum;
}

// Filters a row into `out` as its filter type and its filtered bytes: Sub alone, or the type
// of the five whose bytes have the least signed magnitude (ties to the lower type).
class RowFilterer {
 public:
  RowFilterer(const Image& image, bool adaptive)
      : image_(image), row_bytes_(std::size_t{image.width} * image.channels), adaptive_(adaptive),
        zeros_(row_bytes_), candidates_(adaptive ? 4 * row_bytes_ : 0) {}

  void filter(std::uint32_t y, std::uint8_t* out) {
    const std::uint8_t* row = image_.pixels.data() + y * row_bytes_;
    const std::uint8_t* above = y == 0 ? zeros_.data() : row - row_bytes_;
    const std::size_t bpp = image_.channels;
    if (!adaptive_) {
      out[0] = sub;
      sub_row(row, row_bytes_, bpp, out + 1);
      return;
    }
    std::uint8_t* const filtered[5] = {nullptr, &candidates_[0], &candidates_[row_bytes_],
                                       &candidates_[2 * row_bytes_], &candidates_[3 * row_bytes_]};
    sub_row(row, row_bytes_, bpp, filtered[sub]);
    up_row(row, above, row_bytes_, filtered[up]);
    average_row(row, above, row_bytes_, bpp, filtered[average]);
    paeth_row(row, above, row_bytes_, bpp, filtered[paeth]);
    std::uint8_t best = none;
    std::uint32_t least = signed_magnitude(row, row_bytes_);
    for (std::uint8_t f = sub; f <= paeth; ++f) {
      const std::uint32_t sum = signed_magnitude(filtered[f], row_bytes_);
      if (sum < least) least = sum, best = f;
    }
    out[0] = best;
    std::copy_n(best == none ? row : filtered[best], row_bytes_, out + 1);
  }

 private:
  const Image& image_;
  std::size_t row_bytes_;
  bool adaptive_;
  std::vector<std::uint8_t> zeros_;
  std::vector<std::uint8_t> candidates_;  // Sub, Up, Average and Paeth of the current row
};

void put_be32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A chunk's length and type go in the first 8 bytes of `chunk`, its data after them; the CRC
// is appended.
void seal_chunk(Bytes& chunk, const char (&type)[5]) {
  put_be32(chunk.data(), static_cast<std::uint32_t>(chunk.size() - 8));
  std::copy_n(type, 4, chunk.data() + 4);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, chunk.data() + 4, chunk.size() - 4));
  chunk.resize(chunk.size() + 4);
  put_be32(chunk.data() + chunk.size() - 4, crc);
}

Bytes chunk_of(const char (&type)[5], std::span<const std::uint8_t> data) {
  Bytes chunk(8);
  chunk.insert(chunk.end(), data.begin(), data.end());
  seal_chunk(chunk, type);
  return chunk;
}

// A block of filtered rows as one IDAT chunk, with the length and the Adler-32 of its rows.
struct DeflatedBlock {
  Bytes chunk;
  std::size_t length = 0;
  std::uint32_t adler = 1;
  int error = Z_OK;
};

class BlockDeflater {
 public:
  BlockDeflater() { ready_ = deflateInit2(&stream_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  ~BlockDeflater() {
    if (ready_ == Z_OK) deflateEnd(&stream_);
  }

  // `rows` after `dictionary`, the bytes just before them; the stream's header goes before
  // the first block, its end after the last.
  DeflatedBlock deflate_rows(std::span<const std::uint8_t> dictionary, std::span<const std::uint8_t> rows,
                             bool first, bool last) {
    DeflatedBlock block;
    block.length = rows.size();
    if ((block.error = ready_) != Z_OK || (block.error = deflateReset(&stream_)) != Z_OK) return block;
    if (!dictionary.empty() &&
        (block.error = deflateSetDictionary(&stream_, dictionary.data(), static_cast<uInt>(dictionary.size()))) != Z_OK)
      return block;
    block.chunk.resize(8);
    if (first) block.chunk.insert(block.chunk.end(), {0x78, 0x01});  // deflate, 32 KiB window, fastest
    std::size_t written = block.chunk.size();
    block.chunk.resize(written + deflateBound(&stream_, rows.size()) + 16);
    stream_.next_in = const_cast<Bytef*>(rows.data());
    stream_.avail_in = static_cast<uInt>(rows.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      stream_.next_out = block.chunk.data() + written;
      stream_.avail_out = static_cast<uInt>(block.chunk.size() - written);
      const int result = deflate(&stream_, flush);
      written = block.chunk.size() - stream_.avail_out;
      if (result == Z_STREAM_ERROR) {
        block.error = result;
        return block;
      }
      if (last ? result == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out > 0) break;
      block.chunk.resize(block.chunk.size() * 2);
    }
    block.chunk.resize(written);
    seal_chunk(block.chunk, "IDAT");
    block.adler = static_cast<std::uint32_t>(adler32_z(1, rows.data(), rows.size()));
    return block;
  }

 private:
  z_stream stream_{};
  int ready_ = Z_OK;
};

// A filtered row's bytes: its filter type, then its pixels' bytes.
std::size_t filtered_line(const Image& image) { return 1 + std::size_t{image.width} * image.channels; }

// Filters and deflates blocks of rows, keeping its scratch from one block to the next.
class BlockWriter {
 public:
  BlockWriter(const Image& image, bool adaptive)
      : image_(image), filterer_(image, adaptive), deflater_(std::make_unique<BlockDeflater>()) {}

  DeflatedBlock write(std::uint32_t first, std::uint32_t end) {
    const std::size_t line = filtered_line(image_);
    const auto window_rows = static_cast<std::uint32_t>((deflate_window + line - 1) / line);
    const std::uint32_t from = first - std::min(first, window_rows);
    rows_.resize((end - from) * line);
    for (std::uint32_t y = from; y < end; ++y) filterer_.filter(y, rows_.data() + (y - from) * line);
    const std::span<const std::uint8_t> all(rows_);
    const std::size_t before = (first - from) * line, window = std::min(before, deflate_window);
    return deflater_->deflate_rows(all.subspan(before - window, window), all.subspan(before), first == 0,
                                   end == image_.height);
  }

 private:
  const Image& image_;
  RowFilterer filterer_;
  std::unique_ptr<BlockDeflater> deflater_;  // zlib's state points back at its stream: never moved
  Bytes rows_;
};

std::uint8_t colour_type(std::uint32_t channels) {
  constexpr std::uint8_t types[] = {0, 4, 2, 6};  // grey, grey + alpha, RGB, RGBA
  return types[channels - 1];
}

std::expected<Bytes, std::string> encode(const Image& image, bool adaptive, unsigned threads) {
  if (image.width == 0 || image.height == 0 || image.width > 0x7fffffffu || image.height > 0x7fffffffu)
    return std::unexpected("png header: invalid image size " + std::to_string(image.width) + "×" +
                           std::to_string(image.height));
  if (image.channels < 1 || image.channels > 4) return std::unexpected("png header: invalid pixel format");
  if (image.pixels.size() != std::size_t{image.width} * image.height * image.channels)
    return std::unexpected("png encode: the pixels do not fill the image");

  const std::size_t line = filtered_line(image);
  const auto rows_per_block = static_cast<std::uint32_t>(std::max<std::size_t>(1, deflate_block / line));
  const std::uint32_t blocks = (image.height + rows_per_block - 1) / rows_per_block;
  std::vector<DeflatedBlock> deflated(blocks);
  for_each_part(blocks, threads, [&] {
    return [&, writer = BlockWriter(image, adaptive)](std::uint32_t b) mutable {
      deflated[b] = writer.write(b * rows_per_block, std::min(image.height, (b + 1) * rows_per_block));
    };
  });

  std::uint8_t header[13];
  put_be32(header, image.width);
  put_be32(header + 4, image.height);
  const std::uint8_t rest[] = {8, colour_type(image.channels), 0, 0, 0};
  std::copy_n(rest, 5, header + 8);
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const Bytes ihdr = chunk_of("IHDR", header);
  png.insert(png.end(), ihdr.begin(), ihdr.end());
  std::uint32_t adler = 1;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const DeflatedBlock& block = deflated[b];
    if (block.error != Z_OK)
      return std::unexpected((b + 1 == blocks ? "png finish: " : "png encode: ") + std::string(zError(block.error)));
    png.insert(png.end(), block.chunk.begin(), block.chunk.end());
    adler = static_cast<std::uint32_t>(adler32_combine(adler, block.adler, static_cast<z_off_t>(block.length)));
  }
  std::uint8_t trailer[4];
  put_be32(trailer, adler);
  for (const Bytes& chunk : {chunk_of("IDAT", trailer), chunk_of("IEND", {})}) png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

// ---- PNG reading ----

// libspng, opened at the first image rather than with the program.
#define KW_SPNG_FUNCTIONS(X) \
  X(spng_ctx_free) \
  X(spng_ctx_new) \
  X(spng_decode_image) \
  X(spng_decoded_image_size) \
  X(spng_get_ihdr) \
  X(spng_get_trns) \
  X(spng_set_chunk_limits) \
  X(spng_set_image_limits) \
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
