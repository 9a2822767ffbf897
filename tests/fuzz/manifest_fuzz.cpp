// The update manifest as the update host sends it; a manifest that reads has its version and
// package URL checked as a check does.
#include "base/semver.hpp"
#include "config/updater.hpp"
#include "fuzz.hpp"
#include "update/manifest.hpp"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto offered = update::read_manifest(fuzz::text_of(data, size), update::platform_key());
  if (!offered) return 0;
  (void)SemVer::parse(offered->version);
  static const std::string endpoint = config::updater_settings().endpoints.front();
  (void)update::unusable_package_url(endpoint, offered->url);
  return 0;
}
