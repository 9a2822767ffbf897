#include "base/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

namespace kw {

namespace {

bool is_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '\\';
}

bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

}  // namespace

std::expected<UrlAuthority, std::string> parse_url_authority(std::string_view text) {
  UrlAuthority url;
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
  if (!url.host_is_ip && !std::ranges::all_of(host, is_host_char)) return std::unexpected("invalid domain character");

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
  if (!std::ranges::all_of(rest, is_target_char)) return std::unexpected("invalid URL character");

  url.host = std::string(host);
  url.authority = std::string(authority);
  url.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return url;
}

}  // namespace kw
