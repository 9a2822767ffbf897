#include "core/http/url.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kw::core::http {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '\\';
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

  const auto authority_end = std::min(text.find_first_of("/?#"), text.size());
  const std::string_view authority = text.substr(0, authority_end);
  std::string_view rest = text.substr(authority_end);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::unexpected("invalid IPv6 address");
    url.host_is_ip = true;
    if (!port.empty() && !port.starts_with(':')) return std::unexpected("invalid port number");
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected("empty host");
  if (!url.host_is_ip && !std::all_of(host.begin(), host.end(), is_host_char)) {
    return std::unexpected("invalid domain character");
  }

  url.port = url.secure ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  if (!url.host_is_ip) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    url.host_is_ip = !ec;
  }

  // A space or control byte would change the request line.
  if (!std::all_of(rest.begin(), rest.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
      })) {
    return std::unexpected("invalid URL character");
  }

  url.host = std::string(host);
  url.authority = std::string(authority);
  url.target = rest.starts_with('/') ? std::string(rest) : fmt::format("/{}", rest);
  return url;
}

}  // namespace kw::core::http
