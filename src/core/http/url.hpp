#pragma once
// The parts of an absolute http or https URL that a request needs.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kw::core::http {

struct Url {
  bool secure = false;   // https
  std::string host;      // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string authority; // the Host header: host as written, with the port when one was given
  std::string target;    // path and query, "/" when the URL has none
  bool host_is_ip = false;
};

// Read as every URL of the program is (base/url.hpp), with "http" or "https", in any case,
// as its scheme.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace kw::core::http
