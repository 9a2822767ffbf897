#include "audio/dsp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace kw::audio;

namespace {

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::vector<float> ramp(std::size_t n, float scale = 0.001f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(static_cast<float>(i) * 0.05f) * 0.8f + scale;
  return x;
}

}  // namespace

TEST(Decode, KindsWidthsAndRemainders) {
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    SampleKind kind;
    std::vector<float> expected;
  } cases[] = {
      {"I16 extremes", bytes_of({0x00, 0x80, 0xFF, 0x7F}), SampleKind::I16, {-1.0f, 32767.0f / 32768.0f}},
      {"5 bytes of I16 give 2 samples", bytes_of({0x00, 0x40, 0x00, 0xC0, 0x11}), SampleKind::I16, {0.5f, -0.5f}},
      {"I32 rounds to float first", bytes_of({0xFF, 0xFF, 0xFF, 0x7F}), SampleKind::I32, {1.0f}},
      {"I32 minimum", bytes_of({0x00, 0x00, 0x00, 0x80}), SampleKind::I32, {-1.0f}},
      {"F32 beyond full scale passes", bytes_of({0x00, 0x00, 0x00, 0x40, 0x00}), SampleKind::F32, {2.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_samples(c.bytes, c.kind), c.expected) << c.what;

  const auto nan = decode_samples(bytes_of({0x00, 0x00, 0xC0, 0x7F}), SampleKind::F32);
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0]));
}

TEST(Downmix, AveragesFramesAndAPartialTail) {
  EXPECT_EQ(downmix(std::vector<float>{1, 3, 5}, 2), (std::vector<float>{2, 5}));
  EXPECT_EQ(downmix(std::vector<float>{1, 2, 3, 4, 5, 6}, 3), (std::vector<float>{2, 5}));
  EXPECT_TRUE(downmix(std::vector<float>{}, 2).empty());
}

TEST(Resampler, CoefficientsAt48k) {
  const auto r = make_resampler(48000, 16000);
  EXPECT_TRUE(r.filter_enabled);
  EXPECT_EQ(r.ratio, 3.0);
  struct Expected {
    const Biquad& q;
    float b0, b1, a1, a2;
  } stages[] = {{r.stage1, 0.117949f, 0.235898f, -0.672743f, 0.144539f},
                {r.stage2, 0.157383f, 0.314767f, -0.897664f, 0.527197f}};
  for (const auto& s : stages) {
    EXPECT_NEAR(s.q.b0, s.b0, 1e-6);
    EXPECT_EQ(s.q.b2, s.q.b0);
    EXPECT_NEAR(s.q.b1, s.b1, 1e-6);
    EXPECT_NEAR(s.q.a1, s.a1, 1e-6);
    EXPECT_NEAR(s.q.a2, s.a2, 1e-6);
  }
  EXPECT_FALSE(make_resampler(16000, 16000).filter_enabled);
  EXPECT_TRUE(make_resampler(16001, 16000).filter_enabled);
}

TEST(Resampler, At48kEveryThirdFilteredSampleDelayedByOne) {
  auto r = make_resampler(48000, 16000);
  auto reference = make_resampler(48000, 16000);
  for (int chunk = 0; chunk < 3; ++chunk) {
    const float before = r.last;
    const auto x = ramp(480);
    const auto filtered = filter_samples(x, reference.stage1, reference.stage2);
    const auto out = resample_chunk(r, x);
    ASSERT_EQ(out.size(), 160u);
    EXPECT_EQ(r.position, 0.0);
    EXPECT_EQ(out[0], static_cast<std::int16_t>(before * 32767.0f));  // output 0 of every chunk is `last`
    for (std::size_t k = 1; k < out.size(); ++k)
      ASSERT_EQ(out[k], static_cast<std::int16_t>(filtered[3 * k - 1] * 32767.0f)) << k;
    EXPECT_EQ(r.last, filtered.back());
  }
  auto fresh = make_resampler(48000, 16000);
  EXPECT_EQ(resample_chunk(fresh, std::vector<float>{0.9f, 0.9f, 0.9f})[0], 0);  // the very first sample
}

TEST(Resampler, EdgeCases) {
  {  // 44.1 kHz: 441 in, 160 out; any cut keeps the total within one sample
    auto r = make_resampler(44100, 16000);
    EXPECT_EQ(r.ratio, 2.75625);
    EXPECT_EQ(resample_chunk(r, ramp(441)).size(), 160u);
    std::mt19937 random(7);
    std::size_t in = 441, out = 160;
    for (int i = 0; i < 500; ++i) {
      const std::size_t n = 1 + random() % 900;
      in += n;
      out += resample_chunk(r, ramp(n)).size();
    }
    EXPECT_NEAR(static_cast<double>(out), static_cast<double>(in) / 2.75625, 1.0);
  }
  {  // 8 kHz: [a, b] after `last` = L gives [L, L + (a − L)/2, a, a + (b − a)/2]
    auto r = make_resampler(8000, 16000);
    EXPECT_FALSE(r.filter_enabled);
    (void)resample_chunk(r, std::vector<float>{0.25f});
    const auto out = resample_chunk(r, std::vector<float>{0.5f, -0.5f});
    const auto q = [](float v) { return static_cast<std::int16_t>(v * 32767.0f); };
    EXPECT_EQ(out, (std::vector<std::int16_t>{q(0.25f), q(0.375f), q(0.5f), q(0.0f)}));
    EXPECT_EQ(r.position, 0.0);
  }
  {  // one sample at 48 kHz may give nothing, yet moves position and `last`
    auto r = make_resampler(48000, 16000);
    (void)resample_chunk(r, ramp(481));
    const double before = r.position;
    const auto out = resample_chunk(r, std::vector<float>{0.5f});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(r.position, before - 1.0);
    EXPECT_NE(r.last, 0.0f);
  }
  {  // an empty chunk changes nothing
    auto r = make_resampler(48000, 16000);
    (void)resample_chunk(r, ramp(100));
    const auto before = r;
    EXPECT_TRUE(resample_chunk(r, std::vector<float>{}).empty());
    EXPECT_EQ(r.position, before.position);
    EXPECT_EQ(r.last, before.last);
    EXPECT_EQ(r.stage1.z1, before.stage1.z1);
    EXPECT_EQ(r.stage2.z2, before.stage2.z2);
  }
  {  // full scale with the filter off; NaN gives 0; beyond ±1 clips
    auto r = make_resampler(16000, 16000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto decoded = decode_samples(bytes_of({0x00, 0x80}), SampleKind::I16);
    std::vector<float> x{-1.0f, 1.0f, 3.5f, -7.0f, nan, decoded[0], 0.0f};
    // A NaN also spoils the output that interpolates towards it.
    EXPECT_EQ(resample_chunk(r, x), (std::vector<std::int16_t>{0, -32767, 32767, 32767, 0, 0, -32767}));
  }
  {  // a zero rate yields nothing instead of looping for ever
    auto r = make_resampler(0, 16000);
    EXPECT_TRUE(resample_chunk(r, ramp(10)).empty());
  }
}

// The 16 kHz 16-bit path: a one-sample delay, and ×2⁻¹⁵ then ×32767 with truncation moves
// every non-zero sample one step toward zero (except where the product is exact).
TEST(Resampler, SixteenKilohertzIntegerPathArithmetic) {
  auto r = make_resampler(16000, 16000);
  const std::vector<std::int16_t> in{0, 1, -1, 100, -100, 32767, -32768, 12345};
  std::vector<float> x;
  for (auto v : in) x.push_back(i16_to_float(v));
  const auto out = resample_chunk(r, x);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0], 0);
  for (std::size_t k = 1; k < in.size(); ++k) {
    const double exact = in[k - 1] / 32768.0 * 32767.0;
    EXPECT_EQ(out[k], static_cast<std::int16_t>(std::trunc(exact))) << in[k - 1];
  }
  EXPECT_EQ(out[2], 0);        // 1 becomes 0
  EXPECT_EQ(out[4], 99);       // 100 becomes 99
  EXPECT_EQ(out[6], 32766);    // 32767 becomes 32766
  EXPECT_EQ(out[7], -32767);   // -32768 becomes -32767
}

namespace {

std::vector<std::int16_t> resample_in_pieces(double rate, std::span<const float> signal, std::mt19937& random) {
  auto r = make_resampler(rate, 16000);
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < signal.size();) {
    const std::size_t n = std::min<std::size_t>(random() % 1500, signal.size() - at);
    const auto part = resample_chunk(r, signal.subspan(at, n));
    out.insert(out.end(), part.begin(), part.end());
    at += n;
  }
  return out;
}

std::vector<std::int16_t> resample_whole(double rate, std::span<const float> signal) {
  auto r = make_resampler(rate, 16000);
  return resample_chunk(r, signal);
}

}  // namespace

// One long buffer and the same buffer cut at random sizes give bit-identical output where
// the ratio's steps add up exactly. Where they do not (44.1 kHz: 2.75625), the position's
// rounding depends on where the chunks start, so a sample may differ by one step.
TEST(Resampler, ChunkingInvariance) {
  std::mt19937 random(42);
  std::uniform_real_distribution<float> noise(-1.2f, 1.2f);
  std::vector<float> signal(48000 * 2);
  for (auto& s : signal) s = noise(random);
  for (double rate : {96000.0, 48000.0, 32000.0, 24000.0, 16000.0, 8000.0})
    EXPECT_EQ(resample_in_pieces(rate, signal, random), resample_whole(rate, signal)) << rate;
  for (double rate : {44100.0, 22050.0}) {
    const auto pieces = resample_in_pieces(rate, signal, random);
    const auto whole = resample_whole(rate, signal);
    ASSERT_EQ(pieces.size(), whole.size()) << rate;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      ASSERT_LE(std::abs(pieces[i] - whole[i]), 1) << rate << " at " << i;
      differing += pieces[i] != whole[i];
    }
    EXPECT_LT(differing, whole.size() / 1000) << rate;
  }
}

// The entry that takes a packet's bytes is the same conversion as decoding first: per packet
// and in the state it leaves, over kinds, channel counts, rates and ragged packets (a partial
// frame, a partial sample, a packet shorter than the ratio, values beyond full scale).
TEST(Resampler, BytesEntryMatchesDecodingFirst) {
  std::mt19937 random(7);
  for (SampleKind kind : {SampleKind::I16, SampleKind::I32, SampleKind::F32})
    for (std::size_t channels : {1u, 2u, 3u})
      for (double rate : {8000.0, 16000.0, 44100.0, 48000.0}) {
        auto direct = make_resampler(rate, service_rate);
        auto decoded = direct;
        for (int packet = 0; packet < 40; ++packet) {
          std::vector<std::byte> bytes(random() % 3000);
          for (auto& b : bytes) b = static_cast<std::byte>(random());
          if (kind == SampleKind::F32)  // finite values, some beyond full scale
            for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = static_cast<std::byte>(0x3E + random() % 4);
          const auto expected = to_service_format(decoded, decode_samples(bytes, kind), channels);
          ASSERT_EQ(to_service_format(direct, bytes, kind, channels), expected)
              << rate << " Hz, " << channels << " channels, packet " << packet;
        }
        EXPECT_EQ(direct.position, decoded.position);
        EXPECT_EQ(direct.last, decoded.last);
        EXPECT_EQ(direct.stage1.z1, decoded.stage1.z1);
        EXPECT_EQ(direct.stage2.z2, decoded.stage2.z2);
      }
}
