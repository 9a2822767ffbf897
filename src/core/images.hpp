#pragma once
// Images of screens: our own separable resampler (Lanczos3 and triangle, support widened by
// the downscale factor, fixed-point weights), our own PNG writer (row filters, then zlib in
// blocks on several threads) and PNG reading (libspng).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kw::core::images {

using Bytes = std::vector<std::uint8_t>;

// 8-bit pixels, rows top to bottom with no padding: RGB (3 channels) or RGBA (4).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::vector<std::uint8_t> pixels;

  std::uint32_t longer_side() const { return width > height ? width : height; }
  bool operator==(const Image&) const = default;
};

enum class Filter { lanczos3, triangle };

// The size of a w × h image fitted within n × n: both sides scaled by min(n/w, n/h),
// rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t n);

// Threads the resampler and the PNG writer use unless told otherwise.
unsigned default_image_threads();

// Resamples to exactly `width` × `height`; the same size is a copy. The bytes do not depend
// on `threads`.
Image resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter,
             unsigned threads = default_image_threads());

// Fitted within n × n (larger or smaller).
Image fit_within(const Image& image, std::uint32_t n, Filter filter, unsigned threads = default_image_threads());

// A screen capture as PNG: IHDR, IDAT and IEND only, every row filtered with Sub, deflate
// at level 1. Errors: "png header: {}", "png encode: {}", "png finish: {}". The bytes do not
// depend on `threads`.
std::expected<Bytes, std::string> encode_capture_png(const Image& image, unsigned threads = default_image_threads());

// The same with the filter of each row chosen adaptively.
std::expected<Bytes, std::string> encode_adaptive_png(const Image& image, unsigned threads = default_image_threads());

// Limits of the decoder: each side, the decoded size, one chunk and all kept chunks.
inline constexpr std::uint32_t max_decoded_side = 32767;
inline constexpr std::size_t max_decoded_bytes = std::size_t{512} << 20;
inline constexpr std::size_t max_chunk_bytes = std::size_t{64} << 20;
inline constexpr std::size_t max_kept_chunk_bytes = std::size_t{16} << 20;

// PNG only (recognised by its signature), to RGB, or RGBA when it has transparency.
std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace kw::core::images
