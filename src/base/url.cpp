/*
 * Splits a URL into scheme, host, port and target through views into the caller's text, and copies
 * the strings out only once the checks have passed. `parse_absolute_url` cuts off the scheme and
 * hands what follows to `parse_url_authority`, which ends the authority at the first "/", "?" or
 * "#", parts host from port and picks the bracketed IPv6 check or the name check. The small
 * predicates hold the grammar, and the first failure returns an error text with no partial result.
 */
#include "base/url.hpp"

#include <algorithm>
#include <charconv>

namespace kw {

namespace {

// ASCII only, whatever the locale: a URL's grammar knows no other letters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

bool is_scheme(std::string_view text) {
  return !text.empty() && is_alpha(text.front()) && std::ranges::all_of(text, is_scheme_char);
}

// Unreserved characters and sub-delimiters; "%" only as the start of an escape.
bool is_name_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_registered_name(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both hex digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2
      // reaches the size 3, so it is refused.
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!is_name_char(text[i])) {
      return false;
    }
  }
  return true;
}

// Spaces and control bytes would change the request line or start a header of their own.
bool is_target_char(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the test;
  // as it is, raw UTF-8 passes.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

// 0 to 255 in decimal, without leading zeros.
bool is_dec_octet(std::string_view text) {
  if (text.empty() || text.size() > 3 || !std::ranges::all_of(text, is_digit)) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  unsigned value = 0;
  // At most three digits get here, so the value is at most 999 and the conversion cannot fail.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value <= 255;
}

bool is_ipv4_address(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || !is_dec_octet(text.substr(0, dot))) return false;
    text.remove_prefix(dot + 1);
  }
  // What is left after three dots must be one octet, so "1.2.3.4.5" fails on "4.5".
  return is_dec_octet(text);
}

bool is_h16(std::string_view text) { return !text.empty() && text.size() <= 4 && std::ranges::all_of(text, is_hex); }

// How many 16-bit pieces a colon-separated run of an IPv6 address stands for: an IPv4
// address, where `may_end_in_ipv4` allows one as the last, counts two. None when malformed.
std::optional<int> ipv6_pieces(std::string_view run, bool may_end_in_ipv4) {
  // An empty run is valid because "::" may stand at either end, as in "::1"; a wholly empty
  // address still fails, since 0 is not 8.
  if (run.empty()) return 0;
  int pieces = 0;
  for (;;) {
    const auto colon = run.find(':');
    const std::string_view piece = run.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && may_end_in_ipv4 && is_ipv4_address(piece)) return pieces + 2;
    if (!is_h16(piece)) return std::nullopt;
    ++pieces;
    if (last) return pieces;
    // A trailing colon leaves an empty piece for the next round, which `is_h16` refuses.
    run.remove_prefix(colon + 1);
  }
}

// Eight pieces, or fewer with one "::" standing for the rest; no zone identifier.
bool is_ipv6_address(std::string_view text) {
  const auto gap = text.find("::");
  if (gap == std::string_view::npos) return ipv6_pieces(text, true) == 8;
  const std::string_view after = text.substr(gap + 2);
  if (after.find("::") != std::string_view::npos) return false;
  const auto before_pieces = ipv6_pieces(text.substr(0, gap), false);
  const auto after_pieces = ipv6_pieces(after, true);
  return before_pieces && after_pieces && *before_pieces + *after_pieces <= 7;
}

std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first byte that is no digit, so the end is compared too: "80x" is
  // refused, while "0080" reads as 80.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::unexpected("invalid port number");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<UrlAuthority, std::string> parse_url_authority(std::string_view text) {
  UrlAuthority url;
  const auto authority_end = std::min(text.find_first_of("/?#"), text.size());
  const std::string_view authority = text.substr(0, authority_end);
  std::string_view rest = text.substr(authority_end);

  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!is_ipv6_address(host)) return std::unexpected("invalid IPv6 address");
    url.host_is_ip = true;
    if (!port.empty() && !port.starts_with(':')) return std::unexpected("invalid port number");
    if (!port.empty()) port.remove_prefix(1);
  } else {
    // The last colon parts the port; any earlier one stays in the host, where `is_registered_name`
    // refuses it, as it does "@".
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return std::unexpected("empty host");
    if (!is_registered_name(host)) return std::unexpected("invalid domain character");
    url.host_is_ip = is_ipv4_address(host);
  }
  // "host:" counts as naming no port: `port` stays unset, though `authority` keeps the colon.
  if (!port.empty()) {
    auto number = read_port(port);
    if (!number) return std::unexpected(std::move(number.error()));
    url.port = *number;
  }
  // The fragment is never sent, but it is part of the URL all the same.
  if (!std::ranges::all_of(rest, is_target_char)) return std::unexpected("invalid URL character");
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  url.host = std::string(host);
  url.authority = std::string(authority);
  // A query straight after the host gains a path: "?q=1" becomes "/?q=1".
  url.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return url;
}

std::expected<AbsoluteUrl, std::string> parse_absolute_url(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::unexpected("relative URL without a base");
  const std::string_view scheme = text.substr(0, separator);
  if (!is_scheme(scheme)) return std::unexpected("invalid URL scheme");
  auto rest = parse_url_authority(text.substr(separator + 3));
  if (!rest) return std::unexpected(std::move(rest.error()));
  AbsoluteUrl url{std::string(scheme), std::move(*rest)};
  std::ranges::transform(url.scheme, url.scheme.begin(), lower);
  return url;
}

}  // namespace kw
