#pragma once
// Absolute URLs as every reader of one in the program takes them: the HTTP client, the relay
// and the updater. Parsed without changing anything (no slash added or removed, nothing
// decoded), and refused unless each part holds only the bytes its form allows, so that
// nothing of a URL can reach a request but what the URL names.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

struct UrlAuthority {
  std::string host;                  // without the brackets of an IPv6 literal
  std::optional<std::uint16_t> port;  // when the URL names one
  std::string authority;             // the Host header: the host as written, with the port when given
  std::string target;                // path and query, "/" when the URL has none; the fragment dropped
  bool host_is_ip = false;
};

struct AbsoluteUrl {
  std::string scheme;  // lower case
  UrlAuthority rest;
};

// "scheme://authority/target". The scheme is read without regard to case. The host is a
// registered name (letters, digits, "-._~", "!$&'()*+,;=" and %-escapes), an IPv4 address or
// an IPv6 address in brackets, without a zone; no space or control byte is allowed anywhere.
std::expected<AbsoluteUrl, std::string> parse_absolute_url(std::string_view text);

// `rest` is what follows "scheme://", read by the rules above. A host is required.
std::expected<UrlAuthority, std::string> parse_url_authority(std::string_view rest);

}  // namespace kw
