// Sign-in, session restore and sign-out.
#include "base/log.hpp"
#include "core/credential_store.hpp"
#include "core/service_api.hpp"
#include "core/service_commands.hpp"
#include "core/session.hpp"
#include "core/tokens.hpp"

namespace kw::core {

std::string login_error_code(std::uint16_t status) {
  switch (status) {
    case 400: return "#auth-invalid";
    case 401: return "#auth-wrong";
    case 403: return "#auth-unconfirmed";
    case 429: return "#auth-throttled";
    default: return "#auth-failed";
  }
}

namespace {

// Stores the new set and keeps its refresh token for the next start.
Task<> sign_in(AppCore& core, AuthResponse auth) {
  TokenSet set = token_set_from_auth(std::move(auth));
  co_await save_refresh_token(set.refresh);
  core.tokens->set(std::move(set));
}

}  // namespace

Task<std::expected<LoginResult, std::string>> login(AppCore& core, std::string email, std::string password) {
  auto client = core.api_client;
  auto request = service_request("POST", core.base_url, "/auth/login", {},
                                 to_json(LoginRequest{std::move(email), std::move(password)}));
  auto response = co_await send_to_service(*client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));

  if (http::is_success(response->status())) {
    auto auth = co_await read_reply(*response, read_auth_response, "[auth] sign-in reply");
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    co_await sign_in(core, std::move(*auth));
    co_return LoginResult{true, std::nullopt};
  }
  // A refusal is a result: the service's own text, else a code for the page to translate.
  if (auto error = co_await read_error_reply(*response)) co_return LoginResult{false, std::move(error->error)};
  co_return LoginResult{false, login_error_code(response->status())};
}

Task<std::expected<bool, std::string>> restore_session(AppCore& core) {
  auto stored = co_await load_refresh_token();
  if (!stored) co_return false;
  auto client = core.api_client;
  auto response = co_await send_refresh(*client, core.base_url, *stored);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (const auto status = response->status(); !http::is_success(status)) {
    // A service that cannot take the token now has not refused it: the next start tries again.
    if (!refuses_refresh(status)) {
      log("[auth] restore failed ({}); stored refresh token kept", http::status_text(status));
      co_return std::unexpected(refresh_not_taken(status));
    }
    log("[auth] stored refresh token rejected ({}); clearing", http::status_text(status));
    co_await clear_refresh_token();
    co_return false;
  }
  auto auth = co_await read_reply(*response, read_auth_response, "[auth] refresh reply");
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  co_await sign_in(core, std::move(*auth));
  log_line("[auth] session restored from stored refresh token");
  co_return true;
}

Task<std::expected<std::nullptr_t, std::string>> logout(AppCore& core) {
  // Settled while the tokens are still good: the session's stop is reported with them.
  co_await settle_session(core);

  // Held over every token step so that a refresh in flight finishes first and cannot
  // store tokens again after they were cleared.
  auto refresh_lock = core.refresh_lock;
  auto no_refresh = co_await refresh_lock->lock();

  std::optional<std::string> refresh;
  if (auto held = core.tokens->get()) refresh = held->refresh;
  if (refresh) {
    auto client = core.api_client;
    auto request =
        service_request("POST", core.base_url, "/auth/logout", {}, to_json(RefreshRequest{std::move(*refresh)}));
    (void)co_await client->send(std::move(request));  // whatever the outcome, the user is signed out here
  }
  core.tokens->set(std::nullopt);
  co_await clear_refresh_token();
  co_return nullptr;
}

}  // namespace kw::core
