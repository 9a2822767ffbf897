#pragma once
// The part of an absolute URL after its "scheme://": the authority and the target, parsed
// without changing anything (no slash added or removed, nothing decoded).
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

// `rest` is what follows "scheme://". A host is required; a space or control byte in the
// target is refused, since it would change the request line.
std::expected<UrlAuthority, std::string> parse_url_authority(std::string_view rest);

}  // namespace kw
