#pragma once
// The signed-in state: the token set, its freshness, and `access_token`, the one way an
// authorised request obtains its bearer token (refreshing it, one refresh at a time).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/rfc3339.hpp"
#include "base/runtime.hpp"
#include "core/async_mutex.hpp"
#include "core/http/client.hpp"
#include "core/records.hpp"
#include "shell/app_handle.hpp"

namespace kw::core {

struct AppCore;

struct TokenSet {
  std::string access;
  std::string refresh;
  DateTime expires_at;
};

using TokenCell = Shared<std::optional<TokenSet>>;

// A token is used only while more than this remains of it.
inline constexpr std::chrono::seconds token_margin{45};

bool is_fresh(const TokenSet& set, std::chrono::system_clock::time_point now);
bool is_fresh(const TokenSet& set);

// An expiry that does not parse (the empty text too) gives the Unix epoch: stale at once.
TokenSet token_set_from_auth(AuthResponse auth);

// What `access_token` needs of `AppCore`, copied or shared so that it never reads
// `AppCore` afterwards.
struct TokenAccess {
  std::shared_ptr<http::Client> client;
  std::string base_url;
  TokenCell tokens;
  std::shared_ptr<AsyncMutex> refresh_lock;
  // Told "signed-out" when the service refuses the sign-in, whichever request found it out.
  shell::AppHandlePtr app;
};
TokenAccess token_access(AppCore& core);

// The service refuses the refresh token itself (400, 401, 403): only then is a sign-in
// given up. Any other failure (5xx during maintenance, 429) leaves it for another try.
bool refuses_refresh(std::uint16_t status);

// The failure text of a refresh the service could not take now: "POST /auth/refresh → {}".
std::string refresh_not_taken(std::uint16_t status);

// The access token, refreshed first when it expires within the margin. Errors: "not
// signed in", "session expired" (the service refused the refresh token; "signed-out" is
// emitted), the text of `refresh_not_taken`, "network: {}", "bad response: {}".
Task<std::expected<std::string, std::string>> access_token(TokenAccess access);
Task<std::expected<std::string, std::string>> access_token(AppCore& core);

// True for the errors of `access_token` that mean nobody is signed in any more.
bool sign_in_lost(std::string_view access_error);

// For the requests that keep a running session going (heartbeat, relay, stop): a refresh
// that failed for a reason that keeps the sign-in leaves them the access token held, stale
// as it may be, for the service to take or refuse; their next call tries the refresh again.
// Fails only with the errors of `sign_in_lost`.
Task<std::expected<std::string, std::string>> access_token_or_held(TokenAccess access);

// The service refused `access` although it had not expired: the next `access_token`
// refreshes it instead of handing it out again. A set replaced meanwhile is left alone.
void access_refused(const TokenCell& tokens, std::string_view access);

}  // namespace kw::core
