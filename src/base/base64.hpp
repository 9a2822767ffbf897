#pragma once
// Standard base64 (RFC 4648, with "=" padding).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::base64 {

std::string encode(std::span<const unsigned char> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Strict decoding: padding required, no white space; nullopt on anything else.
std::optional<std::vector<unsigned char>> decode(std::string_view text);

}  // namespace kw::base64
