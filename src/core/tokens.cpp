/*
 * Hands out a bearer token for requests and renews the stored set when it is about to expire.
 * Callers first look at the shared token cell; only a stale set leads them to the refresh lock,
 * where they look again before sending anything. A refused refresh clears the cell and the saved
 * refresh token and emits "signed-out", while other failures keep the sign-in. The cell's own lock
 * covers only short reads and writes and is not held across a co_await; the refresh lock is.
 */
#include "core/tokens.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/app_core.hpp"
#include "core/credential_store.hpp"
#include "core/events.hpp"
#include "core/service_api.hpp"

namespace kw::core {

// Adds the margin to the current time and asks whether the result is still before the expiry. The
// comparison is strict: with an expiry of 12:00:45, a check at 12:00:00 gives a limit of 12:00:45
// and the set is already stale.
bool is_fresh(const TokenSet& set, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) + token_margin;
  // Rounding down, not towards zero, keeps the nanosecond remainder from going negative for times
  // before the epoch, so the unsigned cast below holds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const DateTime limit{seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count()), 0};
  return limit < set.expires_at;
}

bool is_fresh(const TokenSet& set) { return is_fresh(set, std::chrono::system_clock::now()); }

TokenSet token_set_from_auth(AuthResponse auth) {
  return {std::move(auth.access_token), std::move(auth.refresh_token),
          parse_rfc3339(auth.expires_at).value_or(DateTime{})};
}

bool refuses_refresh(std::uint16_t status) { return status == 400 || status == 401 || status == 403; }

std::string refresh_not_taken(std::uint16_t status) {
  return fmt::format("POST /auth/refresh \u2192 {}", http::status_text(status));
}

TokenAccess token_access(AppCore& core) {
  return {core.api_client, core.base_url, core.tokens, core.refresh_lock, core.app_handle.get()};
}

namespace {

constexpr std::string_view not_signed_in = "not signed in";
constexpr std::string_view session_expired = "session expired";

enum class Look { signed_out, fresh, stale };

// One look at the cell: the access token when fresh, the refresh token when stale.
std::pair<Look, std::string> look_at(const TokenCell& tokens) {
  // Held until the return, so the freshness verdict and the copied token come from the same set.
  auto held = tokens->lock();
  if (!*held) return {Look::signed_out, {}};
  if (is_fresh(**held)) return {Look::fresh, (*held)->access};
  return {Look::stale, (*held)->refresh};
}

}  // namespace

// Compares error texts, so an error of access_token that ends the sign-in has to use one of these
// two constants to be recognised here.
bool sign_in_lost(std::string_view access_error) {
  return access_error == not_signed_in || access_error == session_expired;
}

Task<std::expected<std::string, std::string>> access_token(TokenAccess access) {
  if (auto [look, token] = look_at(access.tokens); look != Look::stale) {
    if (look == Look::signed_out) co_return std::unexpected(std::string(not_signed_in));
    co_return token;
  }

  // Released on every path, abandonment included.
  auto refreshing = co_await access.refresh_lock->lock();
  // The set may have changed during the wait for the lock. Being signed out now, after a stale set
  // was seen above, is reported as an expired session.
  auto [look, token] = look_at(access.tokens);
  if (look == Look::signed_out) co_return std::unexpected(std::string(session_expired));
  if (look == Look::fresh) co_return token;  // another caller refreshed while this one waited

  // The look was stale, so this token is the refresh token, not the access token.
  auto response = co_await send_refresh(*access.client, access.base_url, token);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (const auto status = response->status(); !http::is_success(status)) {
    if (!refuses_refresh(status)) {
      log("[auth] refresh failed ({}); session kept", http::status_text(status));
      co_return std::unexpected(refresh_not_taken(status));
    }
    log("[auth] refresh rejected ({}); clearing session", http::status_text(status));
    access.tokens->set(std::nullopt);
    co_await clear_refresh_token();
    // Whatever asked, the page brings the sign-in form back.
    emit(access.app, "signed-out", nullptr);
    co_return std::unexpected(std::string(session_expired));
  }
  auto auth = co_await read_reply(*response, read_auth_response, "[auth] refresh reply");
  if (!auth) co_return std::unexpected(std::move(auth.error()));

  TokenSet fresh = token_set_from_auth(std::move(*auth));
  std::string access_copy = fresh.access;
  // The new tokens serve at once: a credential store that is slow to answer delays only the
  // callers already waiting for this refresh, not every request after it.
  std::string refresh_copy = fresh.refresh;
  // The set is moved away here, which is why both tokens were copied first.
  access.tokens->set(std::move(fresh));
  co_await save_refresh_token(refresh_copy);
  log_line("[auth] access token refreshed");
  co_return access_copy;
}

Task<std::expected<std::string, std::string>> access_token(AppCore& core) {
  auto access = token_access(core);
  co_return co_await access_token(std::move(access));
}

Task<std::expected<std::string, std::string>> access_token_or_held(TokenAccess access) {
  // Keeps its own handle to the cell, because access is moved into the call on the next line.
  const TokenCell tokens = access.tokens;
  auto token = co_await access_token(std::move(access));
  if (token || sign_in_lost(token.error())) co_return token;
  auto held = tokens->get();
  if (!held) co_return std::unexpected(std::string(not_signed_in));  // signed out meanwhile
  co_return std::move(held->access);
}

void access_refused(const TokenCell& tokens, std::string_view access) {
  auto held = tokens->lock();
  // Resetting the expiry to the epoch makes the set stale but keeps its refresh token, so the next
  // look leads to a refresh, not a sign-out.
  if (*held && (*held)->access == access) (*held)->expires_at = DateTime{};
}

}  // namespace kw::core
