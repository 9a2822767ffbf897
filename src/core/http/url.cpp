#include "core/http/url.hpp"

#include <algorithm>
#include <cctype>

#include "base/url.hpp"

namespace kw::core::http {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  if (starts_with_nocase(text, "https://")) {
    url.secure = true;
    text.remove_prefix(8);
  } else if (starts_with_nocase(text, "http://")) {
    text.remove_prefix(7);
  } else if (text.find("://") != std::string_view::npos) {
    return std::unexpected("URL scheme is not allowed");
  } else {
    return std::unexpected("relative URL without a base");
  }

  auto rest = parse_url_authority(text);
  if (!rest) return std::unexpected(std::move(rest.error()));
  url.host = std::move(rest->host);
  url.port = rest->port.value_or(url.secure ? 443 : 80);
  url.authority = std::move(rest->authority);
  url.target = std::move(rest->target);
  url.host_is_ip = rest->host_is_ip;
  return url;
}

}  // namespace kw::core::http
