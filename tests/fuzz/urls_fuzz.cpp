// Every reader of a URL: the HTTP client's (KW_BASE_URL and the package URL of a manifest),
// the relay's WebSocket URL and the updater's check of a package URL, each on the same text.
// Whatever a reader accepts goes into a request line or a Host header, so none of its parts
// may hold a space or a control byte.
#include <algorithm>

#include "base/url.hpp"
#include "config/updater.hpp"
#include "core/http/url.hpp"
#include "fuzz.hpp"
#include "relay/frames.hpp"
#include "update/manifest.hpp"

using namespace kw;

namespace {

bool plain(std::string_view part) {
  return std::ranges::none_of(part, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

template <typename Parts>
void check_parts(const Parts& url) {
  fuzz::check(!url.host.empty(), "an accepted URL names a host");
  fuzz::check(plain(url.host) && plain(url.authority) && plain(url.target),
              "no space or control byte in host, authority or target");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (auto rest = parse_url_authority(text)) check_parts(*rest);
  if (auto url = core::http::parse_url(text)) check_parts(*url);
  if (auto ws = relay::parse_ws_url(text)) check_parts(*ws);
  static const std::string endpoint = config::updater_settings().endpoints.front();
  (void)update::unusable_package_url(endpoint, text);
  return 0;
}
