#pragma once
// Whole small files, through descriptors opened close-on-exec: a program this process
// starts (a restart) does not inherit them, whichever thread has one open at that moment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// The file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// Replaces the file's content with `bytes`, creating it (mode 0666 before the umask) when
// missing; false when it cannot be opened or written whole.
bool write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kw
