// PNG writing and reading, and the resampler.
#include <gtest/gtest.h>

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
  for (const Image& image : {noise(64, 9), noise(5, 5, 4), flat(300, 2, {1, 2, 3})}) {
    const auto png = encode_adaptive_png(image);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(decode_png(*png), image);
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
  png[png.size() - 20] ^= 0x55;  // inside the image data: its CRC no longer holds
  EXPECT_FALSE(decode_png(png).has_value());
  for (const std::string& not_png : {std::string("\xff\xd8\xff\xe0 JFIF"), std::string("<html>"), std::string()}) {
    const std::vector<std::uint8_t> bytes(not_png.begin(), not_png.end());
    EXPECT_FALSE(decode_png(bytes).has_value());
  }
}
