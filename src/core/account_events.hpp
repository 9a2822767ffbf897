#pragma once
// The account's e-mail, time balance and pass end, pushed to every window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_core.hpp"

namespace kw::core {

// Nothing is emitted for an empty e-mail.
void emit_account(AppCore& core, std::string_view email);
void emit_balance(AppCore& core, std::int64_t balance_seconds);
// Unix milliseconds of the pass end; 0 means no pass.
void emit_pass(AppCore& core, std::int64_t pass_end_millis);

// Unix milliseconds of an RFC 3339 text, truncated toward zero; 0 when absent or unreadable.
std::int64_t rfc3339_to_millis(const std::optional<std::string>& text);

}  // namespace kw::core
