#pragma once
// Status texts come from our own table of standard reason phrases: the server's own
// phrase never reaches a message.
#include <cstdint>
#include <string>
#include <string_view>

namespace kw::core::http {

// The standard reason phrase, or nullptr for a code without one.
const char* reason_phrase(std::uint16_t status);

// The three digits, a space and the reason phrase ("401 Unauthorized"); a code without a
// phrase gets "<unknown status code>".
std::string status_text(std::uint16_t status);

// 200 to 299 inclusive.
constexpr bool is_success(std::uint16_t status) { return static_cast<std::uint16_t>(status - 200) < 100; }

}  // namespace kw::core::http
