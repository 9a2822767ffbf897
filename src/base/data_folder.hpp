#pragma once
// Where the program keeps its files, and the environment as text. Used by the service
// client (the device identifier) and by the desktop shell (the web views' storage).
#include <filesystem>
#include <optional>
#include <string>

namespace kw {

// The data folder: APPDATA, else LOCALAPPDATA, else $XDG_DATA_HOME (or ~/.local/share),
// else the temporary folder, with "kestrowl-client" under it. Creates nothing.
std::filesystem::path data_dir();

// An environment variable that is present and valid UTF-8 (else nullopt).
std::optional<std::string> env_text(const char* name);

}  // namespace kw
