/*
 * Reads and writes whole files through raw descriptors, each owned by a Descriptor so that every
 * return closes it. A read opens first, then checks the type on the open descriptor, then collects
 * bytes up to the caller's limit; failures come back as a ReadFailure kind. The two writers differ
 * only in how they open and share write_all, which reports plain success or failure.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Takes the error number as an argument, so a caller can save errno before another call changes
// it. A missing parent folder also gives ENOENT and counts as missing.
std::unexpected<ReadFailure> system_failure(int error) {
  if (error == ENOENT) return std::unexpected(ReadFailure{ReadFailure::Kind::missing, {}});
  return std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, std::strerror(error)});
}

// What stands where a regular file was expected, or none when it is one.
const char* other_than_regular(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "of an unknown type";
}

// A write may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. Empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& file, std::size_t max_bytes) {
  struct stat info {};
  const Descriptor in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) {
    // Saved before lstat, which may overwrite errno.
    const int error = errno;
    // A link refuses to open, and a socket cannot be opened at all: each is named all the same.
    if (::lstat(file.c_str(), &info) == 0 && other_than_regular(info.st_mode))
      return std::unexpected(ReadFailure{ReadFailure::Kind::not_regular, other_than_regular(info.st_mode)});
    return system_failure(error);
  }
  // Asks the descriptor, not the path, so the type checked is that of the very file read below.
  if (::fstat(in.fd, &info) != 0) return system_failure(errno);
  if (const char* other = other_than_regular(info.st_mode))
    return std::unexpected(ReadFailure{ReadFailure::Kind::not_regular, other});
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    // With a limit of 100 and 60 bytes held, room is 41: the one extra byte tells a file that is
    // too large from one that fits exactly.
    const std::size_t room = std::min(sizeof buffer, max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(in.fd, buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) return std::unexpected(ReadFailure{ReadFailure::Kind::too_large, {}});
  }
}

bool create_file(const std::filesystem::path& file, std::string_view bytes) {
  const Descriptor out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  return out.fd >= 0 && write_all(out.fd, bytes);
}

bool replace_file(const std::filesystem::path& file, std::string_view bytes) {
  // Without O_CREAT a missing file fails to open. O_TRUNC empties the file, so shorter new content
  // leaves no tail of the old.
  const Descriptor out{::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
  return out.fd >= 0 && write_all(out.fd, bytes);
}

}  // namespace kw
