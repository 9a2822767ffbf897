// PNG writing and reading, and the resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>

#include "core/images.hpp"
#include "png_chunks.hpp"

using namespace kw::core::images;
using kw::test::png_chunks;

namespace {

Image flat(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> colour) {
  Image img{w, h, static_cast<std::uint32_t>(colour.size()), {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), colour.begin(), colour.end());
  return img;
}

Image checkerboard(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.pixels[(std::size_t{y} * w + x) * 3 + c] = (x + y) % 2 ? 255 : 0;
  return img;
}

Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t channels = 3) {
  std::mt19937 random(7);
  Image img{w, h, channels, std::vector<std::uint8_t>(std::size_t{w} * h * channels)};
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>(random());
  return img;
}

// Noise rows repeating every `period` rows: what deflate finds again lies rows back, across
// the blocks the writer deflates apart.
Image repeating_rows(std::uint32_t w, std::uint32_t h, std::uint32_t period, std::uint32_t channels = 3) {
  const Image rows = noise(w, period, channels);
  const std::size_t row_bytes = std::size_t{w} * channels;
  Image img{w, h, channels, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto row = rows.pixels.begin() + static_cast<std::ptrdiff_t>((y % period) * row_bytes);
    img.pixels.insert(img.pixels.end(), row, row + static_cast<std::ptrdiff_t>(row_bytes));
  }
  return img;
}

// Below the first row of noise, each byte the mean (rounded down) of the one to its left (zero
// at the left edge) and the one above.
Image averaged(std::uint32_t w, std::uint32_t h) {
  Image img = noise(w, h);
  const std::size_t row = std::size_t{w} * 3;
  for (std::size_t y = 1; y < h; ++y)
    for (std::size_t i = 0; i < row; ++i) {
      const unsigned left = i < 3 ? 0 : img.pixels[y * row + i - 3], above = img.pixels[(y - 1) * row + i];
      img.pixels[y * row + i] = static_cast<std::uint8_t>((left + above) / 2);
    }
  return img;
}

// Smooth waves, where Paeth and Average predict best and Paeth's ties between its neighbours
// are common.
Image waves(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, 3, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        img.pixels.push_back(static_cast<std::uint8_t>(128 + 100 * std::sin(x / (5.0 + c)) * std::cos(y / 7.0)));
  return img;
}

// Rows of ramps along x (one step a pixel, below 256) starting at 0, 37, 74, 11, 48, 85, ...
Image ramps(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, 3, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w * 3; ++x) img.pixels.push_back(static_cast<std::uint8_t>(y * 37 % 100 + x / 3));
  return img;
}

std::vector<std::uint8_t> row_filters(const std::vector<std::uint8_t>& png, const Image& image) {
  const std::size_t line = 1 + std::size_t{image.width} * image.channels;
  const auto rows = kw::test::inflated_idat(png_chunks(png), line * image.height);
  std::vector<std::uint8_t> filters;
  for (std::size_t at = 0; at < rows.size(); at += line) filters.push_back(rows[at]);
  return filters;
}

}  // namespace

TEST(Resize, FittingSizes) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(fit_size(2560, 1440, 1600), Size(1600, 900));
  EXPECT_EQ(fit_size(3840, 2160, 1600), Size(1600, 900));
  EXPECT_EQ(fit_size(1600, 900, 240), Size(240, 135));
  EXPECT_EQ(fit_size(200, 100, 240), Size(240, 120));
  EXPECT_EQ(fit_size(1080, 1920, 1600), Size(900, 1600));
  EXPECT_EQ(fit_size(1, 5000, 1600), Size(1, 1600));
  const Image square = noise(240, 240);
  EXPECT_EQ(fit_within(square, 240, Filter::triangle), square);
}

TEST(Resize, FlatStaysFlat) {
  for (const auto filter : {Filter::lanczos3, Filter::triangle}) {
    for (const auto& [w, h] : {std::pair{123u, 45u}, std::pair{500u, 400u}, std::pair{317u, 3u}}) {
      const Image out = resize(flat(317, 211, {10, 200, 77, 255}), w, h, filter);
      EXPECT_EQ(out, flat(w, h, {10, 200, 77, 255})) << w << "×" << h;
    }
  }
}

TEST(Resize, ACheckerboardAveragesToGreyWithAWidenedKernel) {
  const Image out = fit_within(checkerboard(3840, 2160), 1600, Filter::lanczos3);
  ASSERT_EQ(out.width, 1600u);
  ASSERT_EQ(out.height, 900u);
  int lowest = 255, highest = 0;
  for (std::uint32_t y = 8; y < out.height - 8; ++y) {
    for (std::uint32_t x = 8; x < out.width - 8; ++x) {
      const int v = out.pixels[(std::size_t{y} * out.width + x) * 3];
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  // A kernel of fixed radius would alias to anything between about 12 and 243.
  EXPECT_GE(lowest, 126);
  EXPECT_LE(highest, 129);
}

namespace {

// The kernels from their definitions: Lanczos3 is sinc(x)·sinc(x/3) within |x| < 3.
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }
double exact_lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }
double exact_triangle(double x) { return std::max(0.0, 1.0 - std::abs(x)); }

// A resampler in double precision: output pixel x is centred at (x + 0.5)·in/out in input
// pixels; downscaling stretches the kernel by in/out. Only outputs whose kernel stays inside
// the line are compared, so how the ends are handled does not matter.
std::vector<std::optional<double>> exact_resample(const std::vector<double>& line, std::uint32_t out,
                                                  double (*kernel)(double), double radius) {
  const double scale = static_cast<double>(line.size()) / out, widen = std::max(scale, 1.0);
  std::vector<std::optional<double>> result(out);
  for (std::uint32_t x = 0; x < out; ++x) {
    const double centre = (x + 0.5) * scale;
    if (centre - radius * widen < 0 || centre + radius * widen > static_cast<double>(line.size())) continue;
    double sum = 0, weights = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
      const double w = kernel((static_cast<double>(k) + 0.5 - centre) / widen);
      sum += w * line[k];
      weights += w;
    }
    result[x] = sum / weights;
  }
  return result;
}

}  // namespace

TEST(Resize, ImpulsesFollowTheExactKernel) {
  // Spikes of 255 on 128, far enough apart that no output sees two: each output then shows
  // one kernel weight at its own phase, in steps of 1/127. A triangle has no negative lobe;
  // Lanczos2's first one is half as deep and it has no second.
  struct Case {
    Filter filter;
    double (*kernel)(double);
    double radius;
    std::uint32_t in, out;
  };
  const Case cases[] = {
      {Filter::lanczos3, exact_lanczos3, 3, 40, 160},   // enlarged 4×
      {Filter::lanczos3, exact_lanczos3, 3, 240, 100},  // reduced 2.4×, as a 4K screen to 1600
      {Filter::lanczos3, exact_lanczos3, 3, 240, 37},   // reduced 6.5×
      {Filter::triangle, exact_triangle, 1, 40, 160},
      {Filter::triangle, exact_triangle, 1, 240, 36},   // reduced 6⅔×, as the thumbnail
  };
  for (const Case& c : cases) {
    std::vector<double> line(c.in, 128.0);
    const double gap = 2 * c.radius * std::max(1.0, static_cast<double>(c.in) / c.out) + 3;
    for (double at = gap; at < c.in - gap; at += gap) line[static_cast<std::size_t>(at)] = 255.0;
    const auto expected = exact_resample(line, c.out, c.kernel, c.radius);
    std::vector<std::uint8_t> grey;
    for (const double v : line) grey.insert(grey.end(), 3, static_cast<std::uint8_t>(v));
    const Image across = resize({c.in, 1, 3, grey}, c.out, 1, c.filter);
    const Image down = resize({1, c.in, 3, grey}, 1, c.out, c.filter);
    int compared = 0;
    for (std::uint32_t x = 0; x < c.out; ++x) {
      if (!expected[x]) continue;
      ++compared;
      EXPECT_NEAR(across.pixels[x * 3], *expected[x], 1.0) << c.in << " to " << c.out << " across, pixel " << x;
      EXPECT_NEAR(down.pixels[x * 3], *expected[x], 1.0) << c.in << " to " << c.out << " down, pixel " << x;
    }
    EXPECT_GT(compared, static_cast<int>(c.out) / 2) << c.in << " to " << c.out;
  }
}

TEST(Resize, TheSameBytesForAnyNumberOfThreads) {
  const Image board = checkerboard(3840, 2160);
  EXPECT_EQ(resize(board, 1600, 900, Filter::lanczos3, 1), resize(board, 1600, 900, Filter::lanczos3, 8));
  const Image rgba = noise(1001, 777, 4);
  for (const auto filter : {Filter::lanczos3, Filter::triangle}) {
    EXPECT_EQ(resize(rgba, 240, 186, filter, 1), resize(rgba, 240, 186, filter, 8));
    EXPECT_EQ(resize(rgba, 1500, 1100, filter, 1), resize(rgba, 1500, 1100, filter, 3));
  }
}

TEST(Png, ACaptureHasThreeChunksAndSubOnEveryRow) {
  const Image image = noise(37, 11);
  const auto png = encode_capture_png(image);
  ASSERT_TRUE(png.has_value()) << png.error();
  const auto chunks = png_chunks(*png);
  std::vector<std::string> types;
  for (const auto& c : chunks)
    if (types.empty() || types.back() != c.type) types.push_back(c.type);
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const auto& ihdr = chunks.front().data;
  EXPECT_EQ(kw::test::be32(&ihdr[0]), 37u);
  EXPECT_EQ(kw::test::be32(&ihdr[4]), 11u);
  EXPECT_EQ(std::vector(ihdr.begin() + 8, ihdr.end()), (std::vector<std::uint8_t>{8, 2, 0, 0, 0}));
  // zlib at its fastest level.
  EXPECT_EQ(chunks[1].data[1] >> 6, 0);
  const auto rows = kw::test::inflated_idat(chunks, 11 * (1 + 37 * 3));
  ASSERT_EQ(rows.size(), 11u * (1 + 37 * 3));
  for (std::size_t y = 0; y < 11; ++y) EXPECT_EQ(rows[y * (1 + 37 * 3)], 1) << "row " << y;
  // The same pixels always give the same bytes, and read back unchanged.
  EXPECT_EQ(encode_capture_png(image), png);
  EXPECT_EQ(decode_png(*png), image);
}

TEST(Png, AdaptiveFilteringReadsBack) {
  for (const Image& image : {noise(64, 9), noise(5, 5, 4), flat(300, 2, {1, 2, 3}), waves(200, 60)}) {
    const auto png = encode_adaptive_png(image);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(decode_png(*png), image);
  }
}

TEST(Png, EachRowTakesTheFilterThatLeavesTheLeast) {
  constexpr std::uint8_t any = 255, none = 0, sub = 1, up = 2, average = 3, paeth = 4;
  struct Case {
    const char* name;
    Image image;
    std::vector<std::uint8_t> filters;  // of each row
  };
  const Case cases[] = {
      {"black", flat(50, 6, {0, 0, 0}), {none, none, none, none, none, none}},
      {"the row above repeated", repeating_rows(50, 6, 1), {any, up, up, up, up, up}},
      {"the mean of left and above", averaged(50, 6), {any, average, average, average, average, average}},
      // Sub leaves the first pixel as it is, Paeth its difference from the one above; past it
      // both leave 1.
      {"ramps starting elsewhere", ramps(50, 6), {sub, sub, paeth, sub, paeth, paeth}},
  };
  for (const Case& c : cases) {
    const auto png = encode_adaptive_png(c.image);
    ASSERT_TRUE(png.has_value()) << c.name;
    const auto filters = row_filters(*png, c.image);
    ASSERT_EQ(filters.size(), c.image.height) << c.name;
    for (std::size_t y = 0; y < filters.size(); ++y)
      if (c.filters[y] != any) EXPECT_EQ(filters[y], c.filters[y]) << c.name << ", row " << y;
    EXPECT_EQ(decode_png(*png), c.image) << c.name;
  }
}

// Far more than one block of filtered rows, deflated on one thread and on several.
TEST(Png, ALargeImageReadsBackWholeAndTheSameAtAnyThreadCount) {
  for (const Image& image : {repeating_rows(600, 400, 7), repeating_rows(333, 500, 5, 4)}) {
    for (const bool adaptive : {false, true}) {
      const auto encode = [&](unsigned threads) {
        return adaptive ? encode_adaptive_png(image, threads) : encode_capture_png(image, threads);
      };
      const auto png = encode(1);
      ASSERT_TRUE(png.has_value()) << png.error();
      EXPECT_EQ(encode(8), png);
      EXPECT_EQ(encode(3), png);
      EXPECT_EQ(decode_png(*png), image) << image.width << "×" << image.height << (adaptive ? " adaptive" : " Sub");
      // The whole zlib stream, its checksum after the last row included.
      EXPECT_EQ(row_filters(*png, image).size(), image.height);
    }
  }
}

TEST(Png, TheDecoderRefusesWhatItShouldNotAllocate) {
  const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto header = [&](std::uint32_t w, std::uint32_t h, std::uint8_t colour) {
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {w, h})
      for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    ihdr.insert(ihdr.end(), {8, colour, 0, 0, 0});
    auto png = signature;
    const auto chunk = kw::test::make_chunk("IHDR", ihdr);
    png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
  };
  EXPECT_FALSE(decode_png(header(100000, 100000, 2)).has_value());
  const auto too_big = decode_png(header(20000, 20000, 6));  // sides allowed, 1.6 GB decoded
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "image of 20000×20000 exceeds the decoding limit");

  auto png = *encode_capture_png(noise(16, 16));
  png[8 + 25 + 8 + 4] ^= 0x55;  // inside the first image data chunk: its CRC no longer holds
  EXPECT_FALSE(decode_png(png).has_value());
  for (const std::string& not_png : {std::string("\xff\xd8\xff\xe0 JFIF"), std::string("<html>"), std::string()}) {
    const std::vector<std::uint8_t> bytes(not_png.begin(), not_png.end());
    EXPECT_FALSE(decode_png(bytes).has_value());
  }
}
