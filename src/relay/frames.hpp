#pragma once
// The relay's wire texts: the connection URL, the service's transcript frames, the input
// level and how a close frame reads in a diagnostic line. Pure functions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kw::relay {

// One text message of the service.
struct WsFrame {
  std::string type;  // "transcript", "done", "error" or anything else (ignored)
  std::optional<std::string> final_text;   // the whole final text of the connection
  std::optional<std::string> final_delta;  // text to append to it; wins over `final_text`
  std::optional<std::string> partial;
};

// None when the text is not one JSON object with a text `type` and texts (or nulls) under the
// three other known keys, or holds one of those four twice, or anything but white space
// after the object. Other keys are skipped whatever their value.
std::optional<WsFrame> read_ws_frame(std::string_view text);

// Each UTF-8 byte outside A-Z, a-z, 0-9 and "-._~" as "%" and two hexadecimal digits.
std::string percent_encode(std::string_view text);

// `ws_base` + "/live/transcribe?proto=delta", with "&lang=" and the encoded language when set.
std::string relay_url(std::string_view ws_base, const std::optional<std::string>& language);

// What a connection needs of its URL.
struct WsUrl {
  std::string scheme;     // lower case
  std::string host;       // without the brackets of an IPv6 literal
  std::uint16_t port = 0;  // 80 for ws, 443 for wss when none is given
  std::string authority;  // the Host header: the host as written, with the port when given
  std::string target;     // path and query
  bool host_is_ip = false;
};

// Any scheme passes here (only ws and wss can connect); a host is required.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// |s|, with -32768 counting as 32767.
inline std::int16_t magnitude(std::int16_t s) {
  return s == INT16_MIN ? std::int16_t{32767} : static_cast<std::int16_t>(s < 0 ? -s : s);
}

// The input level of a peak magnitude: -50 dBFS and below give 0, full scale gives 1.
float level_from_peak(std::int16_t peak);

// "None" without a close code, else "Some(" with the code and the escaped reason and ")".
std::string close_frame_text(std::uint16_t code, std::string_view reason);

}  // namespace kw::relay
