#pragma once
// Native events to the page. Every event goes to every window; an event emitted while no
// application handle is attached is lost, silently.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/app_core.hpp"

namespace kw::core {

// Payload kinds and their JSON forms.
std::string payload_json(std::string_view text);
inline std::string payload_json(const std::string& text) { return payload_json(std::string_view(text)); }
inline std::string payload_json(const char* text) { return payload_json(std::string_view(text)); }
std::string payload_json(std::nullptr_t);
std::string payload_json(std::int64_t value);
std::string payload_json(std::uint64_t value);
std::string payload_json(float value);  // NaN and infinities become null
std::string payload_json(const json::Json& record);

// Emits with a handle copied earlier (tasks and threads keep the copy they started with).
template <class Payload>
void emit(const shell::AppHandlePtr& handle, std::string_view name, const Payload& payload) {
  if (handle) (void)handle->emit(name, payload_json(payload));
}

// Emits with the handle attached now, holding the cell's lock until the shell returns.
// The payload is written once, before the lock: under it the shell only queues the text.
template <class Payload>
void emit(AppCore& core, std::string_view name, const Payload& payload) {
  std::string text = payload_json(payload);
  auto handle = core.app_handle.lock();
  if (*handle) (void)(*handle)->emit(name, std::move(text));
}

}  // namespace kw::core
