#pragma once
// What an HTTP header value may hold, for the service's requests and the relay's upgrade.
#include <string_view>

namespace kw {

// A header value must not hold a byte 0 to 8, 10 to 31 or 127 (tab and bytes above 127
// are allowed).
inline bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u == 0x7f)) return false;
  }
  return true;
}

}  // namespace kw
