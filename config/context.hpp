#pragma once
// The application context: everything compiled into the program that the desktop shell
// is built from. Assembled once at start-up and read-only afterwards.
#include <array>
#include <string>

#include "base/semver.hpp"
#include "config/access_rules.hpp"
#include "config/assets.hpp"
#include "config/icon.hpp"
#include "config/updater.hpp"
#include "config/windows.hpp"

namespace kw::config {

struct Identity {
  std::string product_name;
  std::string executable_name;
  std::string identifier;
  std::string version_text;
  SemVer version;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string authors;
  std::string description;
  std::string executable_name;
};

struct AppContext {
  Identity identity;
  std::array<WindowConfig, 3> windows;
  std::string security_policy;
  std::string dev_security_policy;
  UpdaterSettings updater;
  PackageInfo package;
  AccessRules access_rules;
  const AssetContainer* assets = nullptr;
  const IconPixels* icon = nullptr;
};

// Assembles the context around the given asset container. Reads no file or environment
// variable; throws only when a compiled constant fails to parse.
AppContext generated_context(const AssetContainer& assets);

// Runs `generated_context` on the configuration-build thread (8 MiB of stack) and
// returns the context unchanged; a failure there is rethrown to the caller.
AppContext generated_context_call(const AssetContainer& assets);

inline constexpr std::size_t context_build_stack_bytes = 8u << 20;

}  // namespace kw::config
