#pragma once
// The program's own file, as /proc/self/exe named it when the process started. An update
// replaces that file by rename; /proc/self/exe then names the deleted old one, so a restart
// must start this path instead.
#include <filesystem>

namespace kw::shell {

// Read on the first call, which start-up makes before anything can replace the file.
// Empty when it cannot be read.
const std::filesystem::path& executable_path();

}  // namespace kw::shell
