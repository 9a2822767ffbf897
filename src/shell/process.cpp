#include "shell/process.hpp"

#include <system_error>

namespace kw::shell {

const std::filesystem::path& executable_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

}  // namespace kw::shell
