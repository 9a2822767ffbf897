#pragma once
// The program's own updater: the manifest over HTTPS from the configured endpoint, the
// package downloaded whole into memory (bounded by the manifest's size and a compiled
// limit, and given up when it stalls or trickles) and its minisign signature checked, then
// the running program's file replaced.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/semver.hpp"
#include "config/updater.hpp"
#include "core/http/client.hpp"
#include "update/signature.hpp"
#include "update/updater.hpp"

namespace kw::update {

inline constexpr std::uint64_t max_package_bytes = 128ull * 1024 * 1024;

struct RealUpdaterOptions {
  std::string endpoint;  // the manifest's URL
  PublicKey key;
  SemVer current;         // this program's version
  std::string platform;   // the manifest's key for this build
  std::filesystem::path executable;  // the file to replace
  std::chrono::steady_clock::duration manifest_deadline = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(60);  // a download without data
  // A download that gets fewer bytes than this in any one window (4 KiB/s on average over
  // a minute) is far too slow to ever finish usefully.
  std::chrono::steady_clock::duration rate_window = std::chrono::seconds(60);
  std::uint64_t min_window_bytes = 60 * 4096;
  std::uint64_t max_package = max_package_bytes;
};

// Removes temporary files an interrupted install left beside the executable.
std::shared_ptr<Updater> make_real_updater(std::shared_ptr<core::http::Client> client, RealUpdaterOptions options);

// How start-up gets the updater: set up once, from the compiled settings, the program's
// HTTP client and the executable read at start.
GetUpdater real_updater_from(config::UpdaterSettings settings);

}  // namespace kw::update
