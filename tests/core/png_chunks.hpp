/*
 * Splits a PNG into chunks, joins and inflates its image data, and builds single chunks, so that
 * tests can look inside an encoder's output or put together input for a decoder.
 */
#pragma once
// Reading a PNG's chunks and its inflated image data, to check what an encoder wrote.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kw::test {

struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline std::vector<PngChunk> png_chunks(const std::vector<std::uint8_t>& png) {
  std::vector<PngChunk> out;
  // Starts past the 8-byte signature; 12 is what a chunk takes besides its data: length, type and
  // CRC, four bytes each.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(&png[at]);
    out.push_back({std::string(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8),
                   std::vector<std::uint8_t>(png.begin() + static_cast<long>(at) + 8,
                                             png.begin() + static_cast<long>(at + 8 + length))});
    at += 12 + length;
  }
  return out;
}

// The zlib stream of every IDAT, joined, and inflated.
inline std::vector<std::uint8_t> inflated_idat(const std::vector<PngChunk>& chunks, std::size_t expected) {
  std::vector<std::uint8_t> stream;
  for (const auto& c : chunks)
    if (c.type == "IDAT") stream.insert(stream.end(), c.data.begin(), c.data.end());
  std::vector<std::uint8_t> out(expected);
  uLongf length = static_cast<uLongf>(out.size());
  // The length goes in as the buffer's capacity and comes out as the bytes written: a stream
  // longer than expected gives an empty result, a shorter one is trimmed below.
  if (uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return {};
  out.resize(length);
  return out;
}

// A chunk with its length and CRC.
inline std::vector<std::uint8_t> make_chunk(std::string_view type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  const auto put32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length; the second call carries on from the first
  // one's value.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put32(static_cast<std::uint32_t>(crc));
  return out;
}

}  // namespace kw::test
