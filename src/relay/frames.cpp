/*
 * Converts between the relay's wire formats and the program's own values: JSON messages into
 * frames, a base and a language into the connection URL, URL text into its parts, a sample peak
 * into a meter level, and a close code into log text. The functions share no state and can be
 * called in any order. Bad input comes back as an empty optional or an error text from the two
 * parsers.
 */
#include "relay/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kw::relay {

std::optional<WsFrame> read_ws_frame(std::string_view text) {
  // As in every reply of the service, a key given twice is refused where it is read: a
  // known one makes the frame unparsed, an unknown one is skipped with the rest.
  auto doc = json::parse(text, json::DuplicateKeys::refuse_when_read);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = json::required<std::string>(*doc, "type");
  auto final_text = json::optional<std::string>(*doc, "final");
  auto final_delta = json::optional<std::string>(*doc, "finalDelta");
  auto partial = json::optional<std::string>(*doc, "partial");
  // One failed read among the four discards the whole frame, so a caller never gets a half-filled
  // one.
  if (!type || !final_text || !final_delta || !partial) return std::nullopt;
  return WsFrame{std::move(*type), std::move(*final_text), std::move(*final_delta), std::move(*partial)};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Worst case: each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // std::isalnum is undefined for negative values, which a plain char may hold for bytes above
    // 0x7F. Such bytes are encoded singly: UTF-8 "é" gives "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string relay_url(std::string_view ws_base, const std::optional<std::string>& language) {
  std::string url = fmt::format("{}/live/transcribe?proto=delta", ws_base);
  if (language) url += "&lang=" + percent_encode(*language);
  return url;
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view text) {
  auto parsed = parse_absolute_url(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto& rest = parsed->rest;
  // Computed before the scheme is moved out below. Schemes other than ws and wss get port 0 unless
  // the URL gives one.
  const std::uint16_t default_port = parsed->scheme == "ws" ? 80 : parsed->scheme == "wss" ? 443 : 0;
  return WsUrl{std::move(parsed->scheme), std::move(rest.host), rest.port.value_or(default_port),
               std::move(rest.authority), std::move(rest.target), rest.host_is_ip};
}

// Maps -50 dBFS to 0 and full scale to 1, linearly in decibels. A peak of 16384 is 0.5, about -6
// dB, so the level is about 0.88. The 0.0001 floor keeps log10 away from zero and negative peaks;
// it gives -0.6, which the last clamp raises to 0.
float level_from_peak(std::int16_t peak) {
  float x = static_cast<float>(peak) * 0x1p-15f;
  x = std::min(std::max(x, 0.0001f), 1.0f);
  const float level = (20.0f * std::log10(x) + 50.0f) / 50.0f;
  return std::clamp(level, 0.0f, 1.0f);
}

std::string close_frame_text(std::uint16_t code, std::string_view reason) {
  // Code 0 stands for no close code, and the reason is then dropped.
  if (code == 0) return "None";
  return fmt::format("Some({}, \"{}\")", code, text::for_log(reason));
}

}  // namespace kw::relay
