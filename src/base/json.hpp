#pragma once
// Strict JSON, the one reader of the program: one value with only white space (space, tab,
// CR, LF) around it, no byte order mark, exact types, required versus defaulted keys.
// Everything written keeps its key order.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kw::json {

using Json = nlohmann::ordered_json;
using Result = std::expected<Json, std::string>;

// How deep arrays and objects may nest: far past anything a record of ours holds, and far
// short of what would exhaust a thread's stack while the value is built or copied.
inline constexpr std::size_t max_depth = 256;
inline constexpr std::string_view too_deep = "nesting deeper than 256 levels";

// What a key given twice in one object does.
enum class DuplicateKeys {
  // The document is unreadable: what the page sends.
  refuse,
  // The key's value becomes one that no reader accepts, so the document fails only where
  // a reader asks for that key: service replies, whose unknown keys are skipped unread.
  refuse_when_read,
};

// Parses one whole document: a syntax error, a byte order mark, trailing text or (by
// default) a duplicate key fails.
Result parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::refuse);

// Compact text, keys in insertion order.
std::string write(const Json& value);

// The shortest decimal that reads back as the same 32-bit float; NaN and infinities
// are written as null.
std::string write_f32(float value);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

std::string type_error(std::string_view key, std::string_view expected, const Json& got);

}  // namespace detail

// Reads `value` as exactly T. Integers must be written as integers (no fraction or
// exponent) and fit T; text must be a string; a flag must be a boolean.
template <class T>
std::expected<T, std::string> as(const Json& value, std::string_view key = {}) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::unexpected(detail::type_error(key, "a string", value));
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::unexpected(detail::type_error(key, "a boolean", value));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    } else if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
      } else if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) {
        return static_cast<T>(v);
      }
    } else {
      return std::unexpected(detail::type_error(key, "an integer", value));
    }
    return std::unexpected(detail::type_error(key, "an integer in range", value));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return std::unexpected(detail::type_error(key, "a number", value));
    return value.get<T>();
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return std::unexpected(detail::type_error(key, "a list", value));
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto v = as<typename T::value_type>(item, key);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no strict reader for this type");
  }
}

// A key that must be present.
template <class T>
std::expected<T, std::string> required(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(detail::type_error({}, "an object", object));
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  return as<T>(*it, key);
}

// A key that may be left out; when present it must have the right type.
template <class T>
std::expected<T, std::string> defaulted(const Json& object, std::string_view key, T fallback = T{}) {
  if (!object.is_object()) return std::unexpected(detail::type_error({}, "an object", object));
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  return as<T>(*it, key);
}

// A key that may be left out or null.
template <class T>
std::expected<std::optional<T>, std::string> optional(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(detail::type_error({}, "an object", object));
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto v = as<T>(*it, key);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace kw::json
