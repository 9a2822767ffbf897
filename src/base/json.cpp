#include "base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace kw::json {

namespace {

// Thrown by the parser's callback to stop at the first container past the bound.
struct TooDeep {};

}  // namespace

Result parse(std::string_view text, DuplicateKeys duplicates) {
  // The parser itself would skip a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte order mark before the value"));
  // The parser takes a byte 0 for the end of its input, and would then accept whatever
  // follows a complete value. JSON has no place for one outside a string, nor inside.
  if (const auto zero = text.find('\0'); zero != std::string_view::npos)
    return std::unexpected(fmt::format("a byte 0 at offset {}", zero));
  // Per open object: the keys seen so far and those seen twice.
  std::vector<std::set<std::string>> seen, repeated;
  std::optional<std::string> refused;
  // `depth` counts the containers open around the event's own.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
        seen.emplace_back();
        repeated.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) {
          if (duplicates == DuplicateKeys::refuse && !refused) refused = parsed.get<std::string>();
          repeated.back().insert(parsed.get<std::string>());
        }
        break;
      case Json::parse_event_t::object_end:
        for (const auto& key : repeated.back()) parsed[key] = Json::binary({});
        seen.pop_back();
        repeated.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), watch);
  } catch (const TooDeep&) {
    return std::unexpected(std::string(too_deep));
  } catch (const Json::exception& e) {
    std::string what = e.what();
    if (const auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
      what.erase(0, pos + 2);
    return std::unexpected(what);
  }
  if (refused) return std::unexpected("duplicate field `" + *refused + "`");
  return doc;
}

std::string write(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_f32(float value) {
  if (!std::isfinite(value)) return "null";
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc{}) return "null";
  std::string out(buf.data(), end);
  // JSON has no leading "+" or bare "inf"; to_chars never writes either, but an
  // exponent form like "1e+20" is valid JSON as it stands.
  return out;
}

namespace detail {

std::string type_error(std::string_view key, std::string_view expected, const Json& got) {
  // The parser marks a key given twice with a value no reader accepts.
  if (got.is_binary() && !key.empty()) return "duplicate field `" + std::string(key) + "`";
  std::string out = "invalid type: ";
  out += got.type_name();
  out += ", expected ";
  out += expected;
  if (!key.empty()) {
    out += " for `";
    out += key;
    out += '`';
  }
  return out;
}

}  // namespace detail
}  // namespace kw::json
