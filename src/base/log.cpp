#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kw {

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
