#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kw {

namespace {

// Closes the descriptor however the caller leaves.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

std::unexpected<ReadFailure> system_failure(int error) {
  if (error == ENOENT) return std::unexpected(ReadFailure{ReadFailure::Kind::missing, {}});
  return std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, std::strerror(error)});
}

// What stands where a regular file was expected, or none when it is one.
const char* other_than_regular(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& file) {
  struct stat info {};
  const Descriptor in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) {
    const int error = errno;
    // A socket cannot be opened at all: it is named all the same.
    if (::stat(file.c_str(), &info) == 0 && other_than_regular(info.st_mode))
      return std::unexpected(ReadFailure{ReadFailure::Kind::not_regular, other_than_regular(info.st_mode)});
    return system_failure(error);
  }
  if (::fstat(in.fd, &info) != 0) return system_failure(errno);
  if (const char* other = other_than_regular(info.st_mode))
    return std::unexpected(ReadFailure{ReadFailure::Kind::not_regular, other});
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_file(const std::filesystem::path& file, std::string_view bytes) {
  const Descriptor out{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kw
