/*
 * Builds the rejection texts for unreadable arguments and looks up a page argument by key.
 */
#include "lib/command_table.hpp"

namespace kw::lib {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string raw_payload_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key, "the arguments are raw bytes, not a JSON object");
}

namespace detail {

Read<const json::Json*> find_arg(const CallContext& call, std::string_view key) {
  const auto* object = std::get_if<json::Json>(&call.args);
  if (object == nullptr) return std::unexpected(raw_payload_text(call.command, key));
  // JSON that is not an object, such as null, counts as a missing key, so optional arguments still
  // read as none. The pointer returned below points into the call's arguments and is valid only
  // while they live.
  if (!object->is_object()) return nullptr;
  const auto it = object->find(key);
  if (it == object->end()) return nullptr;
  return &*it;
}

}  // namespace detail
}  // namespace kw::lib
