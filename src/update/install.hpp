#pragma once
// Installing a package: it must be an ELF executable for this machine, and it replaces the
// program's file atomically (a temporary file beside it, written whole and synced, with the
// old file's mode, renamed over it, the folder synced), so that a crash at any point leaves
// either the old program or the new one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kw::update {

// ELF of this program's class, byte order and machine.
std::expected<void, std::string> check_executable(std::string_view package);

std::expected<void, std::string> replace_executable(const std::filesystem::path& target, std::string_view package);

// Temporary files a replacement left behind (a quit in the middle of one).
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace kw::update
