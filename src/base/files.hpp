#pragma once
// Whole small files, through descriptors opened close-on-exec: a program this process
// starts (a restart) does not inherit them, whichever thread has one open at that moment.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kw {

// Why a file gave no bytes.
struct ReadFailure {
  enum class Kind {
    missing,      // nothing there
    not_regular,  // a directory, a FIFO, a socket or a device: `what` says which
    unreadable,   // opened or read with an error: `what` is the system's text
  };
  Kind kind;
  std::string what;
};

// The bytes of a regular file. It is opened without blocking and its type checked before
// anything is read, so that a FIFO or a device in its place cannot hold the caller.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& file);

// Replaces the file's content with `bytes`, creating it (mode 0666 before the umask) when
// missing; false when it cannot be opened or written whole.
bool write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kw
