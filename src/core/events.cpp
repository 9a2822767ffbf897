/*
 * Writes event payloads as JSON text; null and integers skip the JSON writer, their plain spelling
 * being valid JSON already.
 */
#include "core/events.hpp"

namespace kw::core {

std::string payload_json(std::string_view text) { return json::write(json::Json(std::string(text))); }
std::string payload_json(std::nullptr_t) { return "null"; }
std::string payload_json(std::int64_t value) { return std::to_string(value); }
// Bare digits, exact here; a page that parses JSON numbers as doubles rounds some values above
// 2^53.
std::string payload_json(std::uint64_t value) { return std::to_string(value); }
std::string payload_json(float value) { return json::write_f32(value); }
std::string payload_json(const json::Json& record) { return json::write(record); }

}  // namespace kw::core
