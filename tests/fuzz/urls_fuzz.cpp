// Every reader of a URL: the HTTP client's (KW_BASE_URL and the package URL of a manifest),
// the relay's WebSocket URL and the updater's check of a package URL, each on the same text.
#include "base/url.hpp"
#include "config/identity.hpp"
#include "core/http/url.hpp"
#include "fuzz.hpp"
#include "relay/frames.hpp"
#include "update/manifest.hpp"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)parse_url_authority(text);
  (void)core::http::parse_url(text);
  (void)relay::parse_ws_url(text);
  static const std::string endpoint = "https://" + std::string(config::update_host()) + "/latest.json";
  (void)update::unusable_package_url(endpoint, text);
  return 0;
}
