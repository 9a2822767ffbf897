#pragma once
// Whole small files, through descriptors opened close-on-exec: a program this process
// starts (a restart) does not inherit them, whichever thread has one open at that moment.
// A symbolic link is never followed: what stands in the program's folder is what is read
// and written, not a file it points at somewhere else.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kw {

// Why a file gave no bytes.
struct ReadFailure {
  enum class Kind {
    missing,      // nothing there
    not_regular,  // a link, a directory, a FIFO, a socket or a device: `what` says which
    too_large,    // more bytes than the caller takes
    unreadable,   // opened or read with an error: `what` is the system's text
  };
  Kind kind;
  std::string what;
};

// The bytes of a regular file of at most `max_bytes`; no more than one byte past them is
// read. It is opened without blocking and its type checked before anything is read, so
// that a FIFO or a device in its place cannot hold the caller.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& file, std::size_t max_bytes);

// Creates the file (mode 0666 before the umask) holding `bytes`; false when anything stands
// there already, a dangling link included, or it cannot be written whole.
bool create_file(const std::filesystem::path& file, std::string_view bytes);

// Replaces the content of an existing file with `bytes`; false when it is missing or a link,
// or cannot be opened or written whole.
bool replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kw
