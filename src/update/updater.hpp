#pragma once
// What the update tasks ask of an updater: whether a newer version exists, its package
// (signature verified) and its installation. The real updater and the tests' scripted one
// implement it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"

namespace kw::shell {
class App;
}

namespace kw::update {

template <class T = void>
using Result = std::expected<T, std::string>;

// A newer release for this platform, as the update service describes it.
struct UpdateInfo {
  std::string version;
  std::string url;
  std::uint64_t size = 0;  // bytes of the package
  std::string signature;   // the package's minisign signature file, as text
  bool operator==(const UpdateInfo&) const = default;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the program is up to date.
  virtual Task<Result<std::optional<UpdateInfo>>> check() = 0;
  // The whole package, its signature verified.
  virtual Task<Result<std::string>> download(const UpdateInfo& update) = 0;
  // Puts the package in place of the running program; the caller then restarts.
  virtual Task<Result<>> install(const UpdateInfo& update, const std::string& bytes) = 0;
};

// The updater set up from the configuration, or why there is none.
using GetUpdater = std::function<Result<std::shared_ptr<Updater>>(shell::App& app)>;

inline Result<std::shared_ptr<Updater>> no_updater(shell::App&) {
  return std::unexpected(std::string("no updater is set up"));
}

}  // namespace kw::update
