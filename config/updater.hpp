#pragma once
#include <string>
#include <vector>

#include "base/json.hpp"

namespace kw::config {

// Settings of the updater plug-in: one manifest URL and the minisign public key
// (standard base64 of its two-line text form).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;

  json::Json to_json() const { return {{"endpoints", endpoints}, {"pubkey", pubkey}}; }
};

UpdaterSettings updater_settings();

}  // namespace kw::config
