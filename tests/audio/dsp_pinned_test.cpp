// The whole conversion (decode, downmix, filter, resample) pinned to the exact output of a
// reference run: a hash of every 16-bit sample and of the resampler's final state, over rates,
// channel counts and sample kinds. Any change of the arithmetic, however small, shows here.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "audio/dsp.hpp"

using namespace kw::audio;

namespace {

// FNV-1a, 64 bits.
class Hash {
 public:
  // Each byte is mixed in by xor and then a multiplication that wraps at 64 bits, so the order of
  // bytes matters. Values are hashed as they lie in memory, which ties the pinned hashes to the
  // byte order of the machine.
  void add(const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      value_ ^= static_cast<const unsigned char*>(data)[i];
      value_ *= 0x100000001b3ull;
    }
  }
  template <class T>
  void add(const T& value) {
    // Hashes the object's own bytes, so the type's width counts: a size_t adds eight bytes on a
    // 64-bit build and four on a 32-bit one. A type with padding would bring in undefined bytes.
    add(&value, sizeof value);
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ull;
};

// A saw with noise on top, written in the kind's little-endian form; now and then a value at
// or beyond full scale. Only the engine's raw output is used: the standard fixes it exactly,
// unlike its distributions.
std::vector<std::byte> capture_bytes(SampleKind kind, std::size_t samples, std::mt19937& random) {
  std::vector<std::byte> out;
  // Shifts instead of copying memory, so the output is little-endian on any host: 0x1234 with
  // width 2 becomes 34, 12.
  auto put = [&out](std::uint32_t bits, int width) {
    for (int b = 0; b < width; ++b) out.push_back(static_cast<std::byte>(bits >> (8 * b)));
  };
  for (std::size_t i = 0; i < samples; ++i) {
    // One draw per sample serves every purpose: the choice of extremes, their sign, the noise and
    // the low half of I32. run_hash takes its packet sizes from the same engine, so one more or
    // one fewer draw here would shift all that follows and change the hashes.
    const auto r = static_cast<std::uint32_t>(random());
    const bool extreme = r % 97 == 0;
    // Runs from -16384 to 16383 and wraps after about 886 samples; i = 1000 gives 37000 % 32768 -
    // 16384 = -12152. The index starts at 0 for each packet, so the saw starts again too.
    const auto tone = static_cast<std::int32_t>((i * 37) % 32768) - 16384;  // a saw at half scale
    // The top 12 bits give -2048 to 2047. With the tone, the sum stays between -18432 and 18430
    // and fits 16 bits without clipping.
    const std::int32_t noise = static_cast<std::int32_t>(r >> 20) - 2048;
    switch (kind) {
      case SampleKind::I16: {
        const std::int32_t v = extreme ? ((r & 2) ? 32767 : -32768) : tone + noise;
        put(static_cast<std::uint16_t>(v), 2);
        break;
      }
      case SampleKind::I32: {
        // The sum goes into the upper half and random bits into the lower, so the input has detail
        // that 16 bits cannot hold. The largest magnitude, 18432 * 65536 = 1,207,959,552, stays
        // within a signed 32-bit integer.
        const std::uint32_t v = extreme ? ((r & 2) ? 0x7FFFFFFFu : 0x80000000u)
                                        : static_cast<std::uint32_t>((tone + noise) * 65536 + static_cast<std::int32_t>(r & 0xFFFF));
        put(v, 4);
        break;
      }
      case SampleKind::F32: {
        // Scaling by 1/32768 is exact in a float, so -16384 becomes -0.5. The extremes 1.5 and
        // -1.25 lie outside the range of -1 to 1.
        const float v = extreme ? ((r & 2) ? 1.5f : -1.25f) : static_cast<float>(tone + noise) * 0x1p-15f;
        put(std::bit_cast<std::uint32_t>(v), 4);
        break;
      }
    }
  }
  return out;
}

// Half a second in packets of varying size, as a device delivers them; every seventh packet
// ends in a partial frame and every eleventh in a partial sample.
std::uint64_t run_hash(double rate, std::size_t channels, SampleKind kind) {
  // The seed depends only on the case itself, so rows can be added, removed or reordered without
  // changing the input of the others.
  std::mt19937 random(static_cast<std::uint32_t>(rate) * 31 + static_cast<std::uint32_t>(channels) * 7 +
                      static_cast<std::uint32_t>(kind));
  const std::size_t width = kind == SampleKind::I16 ? 2 : 4;
  // One resampler serves the whole run, so the state carried from packet to packet is part of what
  // is pinned.
  auto r = make_resampler(rate, service_rate);
  Hash hash;
  std::size_t total = 0, packet = 0;
  // 8000 Hz asks for 4000 frames. The last packet is not shortened, so a run may go up to 1199
  // frames beyond this.
  const auto frames_wanted = static_cast<std::size_t>(rate / 2);
  while (total < frames_wanted) {
    ++packet;
    const std::size_t frames = 1 + random() % 1200;
    std::size_t samples = frames * channels;
    // Two channels and 10 frames leave 19 samples, the last frame lacking its second channel. Mono
    // is left out because there one sample is a whole frame.
    if (packet % 7 == 0 && channels > 1) samples -= 1;
    auto bytes = capture_bytes(kind, samples, random);
    // Adds one stray byte for I16 and three for the 4-byte kinds, always one short of a full
    // sample.
    if (packet % 11 == 0) bytes.resize(bytes.size() + width - 1, std::byte{0x5A});
    const auto out = to_service_format(r, decode_samples(bytes, kind), channels);
    // The length goes in before the samples, so a sample that moves from one packet's output to
    // the next changes the hash even when the joined stream is the same.
    hash.add(out.size());
    hash.add(out.data(), out.size() * sizeof(std::int16_t));
    // Counts the frames drawn, even when the packet was cut short, so the number of packets does
    // not depend on what the conversion returns.
    total += frames;
  }
  // The state left at the end shows differences too small to have changed a 16-bit sample.
  hash.add(r.position);
  hash.add(r.last);
  for (const Biquad* q : {&r.stage1, &r.stage2}) {
    hash.add(q->z1);
    hash.add(q->z2);
  }
  return hash.value();
}

const char* kind_name(SampleKind kind) {
  switch (kind) {
    case SampleKind::I16: return "I16";
    case SampleKind::I32: return "I32";
    case SampleKind::F32: return "F32";
  }
  // Reached only by a value outside the three kinds; the switch has no default.
  return "?";
}

}  // namespace

// Covers seven rates, each with 1, 2 and 6 channels and all three kinds, 63 rows in all. A
// mismatch does not stop the loop, so one run lists every row that differs. The hashes also depend
// on capture_bytes and on the packet sizes in run_hash, so an edit there changes them even when
// the conversion is untouched.
TEST(DspPinned, OutputOverRatesChannelsAndKinds) {
  struct Case {
    double rate;
    std::size_t channels;
    SampleKind kind;
    std::uint64_t hash;
  };
  // clang-format off
  const Case cases[] = {
      {8000, 1, SampleKind::I16, 0x7623c1de9f5ff3bcull},
      {8000, 1, SampleKind::I32, 0x85bf78031efc56f0ull},
      {8000, 1, SampleKind::F32, 0x9911dbd653c6ab5aull},
      {8000, 2, SampleKind::I16, 0x08b0b74b694001a0ull},
      {8000, 2, SampleKind::I32, 0xaae063db3c525b04ull},
      {8000, 2, SampleKind::F32, 0xfff5f272435bb50eull},
      {8000, 6, SampleKind::I16, 0x1aa76d29e78b0e81ull},
      {8000, 6, SampleKind::I32, 0x59b185937e6a9cdaull},
      {8000, 6, SampleKind::F32, 0x4e5f8dbb664fe125ull},
      {16000, 1, SampleKind::I16, 0x0401a23e7ac9e8abull},
      {16000, 1, SampleKind::I32, 0xf0cf5e629426028dull},
      {16000, 1, SampleKind::F32, 0x0d48ce298f0058c5ull},
      {16000, 2, SampleKind::I16, 0x03dcdfac3b8f4863ull},
      {16000, 2, SampleKind::I32, 0x72063c931b68d4dfull},
      {16000, 2, SampleKind::F32, 0x17752ef3f8cec01full},
      {16000, 6, SampleKind::I16, 0x0c3e406d7659214bull},
      {16000, 6, SampleKind::I32, 0x1f485fb166a4d997ull},
      {16000, 6, SampleKind::F32, 0x69a1daad03018ca4ull},
      {22050, 1, SampleKind::I16, 0x31ee07afb9c2d3a7ull},
      {22050, 1, SampleKind::I32, 0xeb0c085bac540e35ull},
      {22050, 1, SampleKind::F32, 0x675875f0f5a793d5ull},
      {22050, 2, SampleKind::I16, 0xfd04c2da65468433ull},
      {22050, 2, SampleKind::I32, 0x6088a3cc6f506e7full},
      {22050, 2, SampleKind::F32, 0x0e545a3dcddeb0dbull},
      {22050, 6, SampleKind::I16, 0x60b71964317005a0ull},
      {22050, 6, SampleKind::I32, 0xe1f98e835efdafd3ull},
      {22050, 6, SampleKind::F32, 0xd445ee0b95c1f63bull},
      {32000, 1, SampleKind::I16, 0xe6ea173475ca4f1dull},
      {32000, 1, SampleKind::I32, 0xfebc41365add1bbbull},
      {32000, 1, SampleKind::F32, 0xe8d4398d00938aafull},
      {32000, 2, SampleKind::I16, 0x3517fbc3aa33c04full},
      {32000, 2, SampleKind::I32, 0xe04a6c669000dae9ull},
      {32000, 2, SampleKind::F32, 0xbae6fe109aaba4daull},
      {32000, 6, SampleKind::I16, 0xd689ff3c3bd579c8ull},
      {32000, 6, SampleKind::I32, 0xf1b2a5324faa7f70ull},
      {32000, 6, SampleKind::F32, 0xacd3778bbebcd424ull},
      {44100, 1, SampleKind::I16, 0xe881ebdeebb51094ull},
      {44100, 1, SampleKind::I32, 0xccaf0f965e880433ull},
      {44100, 1, SampleKind::F32, 0x62e2b6542b23baddull},
      {44100, 2, SampleKind::I16, 0xf5e7334c51259f00ull},
      {44100, 2, SampleKind::I32, 0x2ce6037d5bb5b87dull},
      {44100, 2, SampleKind::F32, 0x3a1fb0c1ce8f40dcull},
      {44100, 6, SampleKind::I16, 0x81797e21dfe5fd72ull},
      {44100, 6, SampleKind::I32, 0x76d4f8ae1ae672a9ull},
      {44100, 6, SampleKind::F32, 0x46cd0f7257a4fde0ull},
      {48000, 1, SampleKind::I16, 0x5992b76c36cb0b27ull},
      {48000, 1, SampleKind::I32, 0x663dfc1b445081abull},
      {48000, 1, SampleKind::F32, 0x69f4afa5e1dc3caaull},
      {48000, 2, SampleKind::I16, 0x14a9ffdce5e1a8d7ull},
      {48000, 2, SampleKind::I32, 0x16ab07030a3b054aull},
      {48000, 2, SampleKind::F32, 0x3ba00f6dd6227d43ull},
      {48000, 6, SampleKind::I16, 0x0cf999c3e359e02full},
      {48000, 6, SampleKind::I32, 0xdc9b4df76c81c7b5ull},
      {48000, 6, SampleKind::F32, 0x35327d07738f0aa3ull},
      {96000, 1, SampleKind::I16, 0xcd3ce7114cd93755ull},
      {96000, 1, SampleKind::I32, 0xa294444e36d9949eull},
      {96000, 1, SampleKind::F32, 0xe8b6dedec55fb2f4ull},
      {96000, 2, SampleKind::I16, 0x29e63a0e858b7bd3ull},
      {96000, 2, SampleKind::I32, 0xd07d3fffb40fd5f7ull},
      {96000, 2, SampleKind::F32, 0x80921d8e1d16dcebull},
      {96000, 6, SampleKind::I16, 0x124e60614460ff52ull},
      {96000, 6, SampleKind::I32, 0x430bf27e8671e053ull},
      {96000, 6, SampleKind::F32, 0x4687c805860f3994ull},
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(run_hash(c.rate, c.channels, c.kind), c.hash)
        << c.rate << " Hz, " << c.channels << " channels, " << kind_name(c.kind);
}
