/*
 * Fills sixteen bytes from the kernel, overwrites six fixed bits and prints the result as hex,
 * throwing rather than returning a partly random value.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace kw {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  for (std::size_t got = 0; got < b.size();) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so `got` stands and the same
      // request is repeated.
      if (errno == EINTR) continue;
      throw std::runtime_error("no system random source");
    }
    got += static_cast<std::size_t>(n);
  }
  // The high nibble becomes 4: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace kw
