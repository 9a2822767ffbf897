/*
 * Turns account values into the named events that windows listen for, and converts pass times to
 * the milliseconds the "pass" event carries.
 */
#include "core/account_events.hpp"

#include "base/rfc3339.hpp"
#include "core/credential_store.hpp"
#include "core/events.hpp"

namespace kw::core {

void emit_account(AppCore& core, std::string_view email) {
  if (email.empty()) return;
  emit(core, "account", email);
}

void emit_balance(AppCore& core, std::int64_t balance_seconds) { emit(core, "balance", balance_seconds); }

void emit_pass(AppCore& core, std::int64_t pass_end_millis) { emit(core, "pass", pass_end_millis); }

void tell_when_sign_in_not_kept(shell::AppHandlePtr handle) {
  // The callback owns its handle pointer, so it needs no `AppCore` when it runs later.
  on_sign_in_not_kept([handle = std::move(handle)] { emit(handle, "sign-in-not-kept", nullptr); });
}

std::int64_t rfc3339_to_millis(const std::optional<std::string>& text) {
  if (!text) return 0;
  const auto instant = parse_rfc3339(*text);
  return instant ? unix_millis(*instant) : 0;
}

}  // namespace kw::core
