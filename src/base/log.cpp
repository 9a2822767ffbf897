/*
 * Makes text fit on one line and writes lines to standard error by descriptor, with no stdio
 * buffer between. log_line escapes nothing itself, so a caller passes text that may hold line
 * feeds through escape_controls first.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kw {

std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // Both hex digits are written, high half first: byte 0x07 becomes \x07.
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

void log_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failed diagnostic
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kw
