// The account, the candidate profile, the directions and diagram rendering: authorised
// requests whose failure statuses reject the page's call.
#include <fmt/format.h>

#include <type_traits>

#include "base/text.hpp"
#include "core/account_events.hpp"
#include "core/service_api.hpp"
#include "core/service_commands.hpp"

namespace kw::core {

namespace {

// GET `path` and read the 2xx reply with `read`; any other status rejects with
// "GET {path} → {status}", and a reply that cannot be read is logged.
template <class ReadFn>
auto get_record(AppCore& core, std::string_view path, ReadFn read)
    -> Task<std::expected<typename std::invoke_result_t<ReadFn, std::string_view>::value_type, std::string>> {
  // `core` and `path` are held by reference and view across the suspensions, so both must outlive
  // the task; the callers here pass string literals as paths.
  auto request = service_request("GET", core.base_url, path);
  auto response = co_await send_authorized(core, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!http::is_success(response->status())) {
    co_return std::unexpected(fmt::format("GET {} \u2192 {}", path, http::status_text(response->status())));
  }
  const std::string reply = fmt::format("[account] GET {} reply", path);
  co_return co_await read_reply(*response, read, reply);
}

}  // namespace

// Fetches the account, pushes its pass end and e-mail as events, and returns the balance in
// seconds to the caller without emitting it. When the request fails, nothing is emitted.
Task<std::expected<std::int64_t, std::string>> me(AppCore& core) {
  auto account = co_await get_record(core, "/me", read_me_response);
  if (!account) co_return std::unexpected(std::move(account.error()));
  emit_pass(core, rfc3339_to_millis(account->pass_expires_at));
  emit_account(core, account->email);
  co_return account->balance_seconds;
}

// Absent optional fields become empty strings, so the caller need not tell a missing value from an
// empty one.
Task<std::expected<ProfileDto, std::string>> get_profile(AppCore& core) {
  auto profile = co_await get_record(core, "/me/profile", read_profile_response);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return ProfileDto{std::move(profile->directions), profile->stack.value_or(""),
                       profile->code_language.value_or(""), profile->answer_style.value_or("")};
}

// The profile is taken by value so that the task owns it however late it runs. Success carries no
// data, only null.
Task<std::expected<std::nullptr_t, std::string>> save_profile(AppCore& core, ProfileDto profile) {
  auto request = service_request("PUT", core.base_url, "/me/profile", {}, to_json(profile));
  auto response = co_await send_authorized(core, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (http::is_success(response->status())) co_return nullptr;
  // The service's own error text is preferred; the message with the status is the fallback when
  // the reply holds no readable error.
  if (auto error = co_await read_error_reply(*response)) co_return std::unexpected(std::move(error->error));
  co_return std::unexpected(fmt::format("Couldn\u2019t save profile ({}).", http::status_text(response->status())));
}

// The element type comes from what `read_directions` returns, through the `value_type` in
// `get_record`'s signature.
Task<std::expected<std::vector<DirectionInfo>, std::string>> list_directions(AppCore& core) {
  co_return co_await get_record(core, "/me/directions", read_directions);
}

// Posts the diagram source and theme as JSON and returns the reply body itself as the markup,
// which is why it does not go through `read_reply` as the records do.
Task<std::expected<std::string, std::string>> render_diagram(AppCore& core, std::string source, std::string theme) {
  auto request = service_request("POST", core.base_url, "/diagram/render", {},
                                 to_json(RenderRequest{std::move(source), std::move(theme)}));
  auto response = co_await send_authorized(core, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!http::is_success(response->status())) {
    // Unlike in `save_profile`, the body of a failed reply is not consulted; only the status is
    // reported.
    co_return std::unexpected(fmt::format("render failed ({})", http::status_text(response->status())));
  }
  auto body = co_await read_reply_body(*response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Whatever the reply's Content-Type says, the markup is taken as UTF-8.
  co_return text::decode_lossy(*body);
}

}  // namespace kw::core
