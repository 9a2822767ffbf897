/*
 * Turns URL text into the parts a request needs, refusing any scheme but http and https.
 */
#include "core/http/url.hpp"

#include "base/url.hpp"

namespace kw::core::http {

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto parsed = parse_absolute_url(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const bool secure = parsed->scheme == "https";
  if (!secure && parsed->scheme != "http") return std::unexpected("URL scheme is not allowed");
  auto& rest = parsed->rest;
  // A port given in the URL wins; without one, https gets 443 and http 80.
  return Url{secure, std::move(rest.host), rest.port.value_or(secure ? 443 : 80), std::move(rest.authority),
             std::move(rest.target), rest.host_is_ip};
}

}  // namespace kw::core::http
