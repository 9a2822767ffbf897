#pragma once
// The account's e-mail, time balance and pass end, pushed to every window, and the notice
// that the sign-in will not be kept.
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

// From now on, a sign-in that the credential store could not keep is told through `handle`
// as "sign-in-not-kept" (payload null), once a run.
void tell_when_sign_in_not_kept(shell::AppHandlePtr handle);

// Unix milliseconds of an RFC 3339 text, truncated toward zero; 0 when absent or unreadable.
std::int64_t rfc3339_to_millis(const std::optional<std::string>& text);

}  // namespace kw::core
