// The program as it is built, but with its updater pointed at an update host of its own: a
// loopback server that offers version 1.6.0, signed with a throw-away key. For the desktop
// test of an update whose installation fails.
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "lib/startup.hpp"
#include "program_backend.hpp"
#include "support/fake_service.hpp"
#include "update/elf_bytes.hpp"
#include "update/manifest.hpp"
#include "update/minisign_keys.hpp"

namespace {

using kw::test::Reply;

constexpr const char* offered_version = "1.6.0";

// Serves the manifest and the package for as long as the program runs.
kw::config::UpdaterSettings start_update_host() {
  static kw::test::FakeService host;
  const kw::test::MinisignKey key;  // only its public half outlives the signing
  if (!key.ok()) kw::lib::fatal("the update host has no key: is minisign installed?");
  const std::string platform(kw::update::platform_key());
  const std::string package = kw::test::elf_bytes(100'000);
  const std::string signature = key.sign(package, "version:" + std::string(offered_version) + " platform:" + platform);
  const kw::json::Json entry = {{"url", host.base_url() + "/pkg"}, {"size", package.size()}, {"minisig", signature}};
  host.on("GET", "/latest.json",
          Reply::json(200, kw::json::write({{"version", offered_version}, {"packages", {{platform, entry}}}})));
  host.on("GET", "/pkg", Reply::text(200, package, "application/octet-stream"));
  return {{host.base_url() + "/latest.json"}, kw::base64::encode(key.public_key_text())};
}

}  // namespace

int main() { kw::lib::executable_main(kw::program_backend(start_update_host())); }
