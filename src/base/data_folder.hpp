#pragma once
// Where the program keeps its files, and the environment as text. Used by the service
// client (the device identifier) and by the desktop shell (the web views' storage).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kw {

// The data folder: APPDATA, else LOCALAPPDATA, else $XDG_DATA_HOME (or ~/.local/share),
// else the temporary folder, with "kestrowl-client" under it. Creates nothing.
std::filesystem::path data_dir();

// Creates `dir` where it is missing and proves that a file can be written in it; the error
// names the cause ("Not a directory", "Permission denied", "Read-only file system").
std::expected<void, std::string> prepare_data_dir(const std::filesystem::path& dir);

// An environment variable that is present and valid UTF-8 (else nullopt).
std::optional<std::string> env_text(const char* name);

}  // namespace kw
