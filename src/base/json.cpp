#include "base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

namespace kw::json {

Result parse(std::string_view text) {
  // Each open object keeps the keys seen so far; a repeat marks the document unreadable.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse again with exceptions on, only to get the reason.
    try {
      [[maybe_unused]] const Json reason = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
      std::string what = e.what();
      if (const auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what.erase(0, pos + 2);
      return std::unexpected(what);
    }
    return std::unexpected(std::string("invalid JSON"));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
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
