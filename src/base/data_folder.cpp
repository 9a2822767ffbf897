/*
 * Chooses the client's data folder from the environment and checks that it can be written to.
 * data_dir only computes a path and touches nothing on disk. prepare_data_dir creates the folder
 * and tries it out with a short-lived probe file, returning any failure as text.
 */
#include "base/data_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/text.hpp"

namespace kw {

namespace fs = std::filesystem;

// A value that is not valid UTF-8 counts as unset, so data_dir moves on to its next choice.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

fs::path data_dir() {
  constexpr const char* folder = "kestrowl-client";
  if (auto v = env_text("APPDATA")) return fs::path(*v) / folder;
  if (auto v = env_text("LOCALAPPDATA")) return fs::path(*v) / folder;
  if (auto v = env_text("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v) / folder;
  if (auto home = env_text("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share" / folder;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // This path has not been through env_text's UTF-8 check, so it is converted here.
  return fs::path(text::decode_lossy(temp.string())) / folder;
}

}  // namespace kw

namespace kw {

std::expected<void, std::string> prepare_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_directory(dir, ec)) return std::unexpected(std::string("Not a directory"));
  // mkostemp replaces the X characters in place with a unique ending, so probe then holds the name
  // that unlink needs.
  std::string probe = (dir / ".write-test-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace kw
