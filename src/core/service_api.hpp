#pragma once
// How every request to the service is made: URL, headers, JSON body, and the texts of a
// failure to send ("network: {}") and of an unreadable reply ("bad response: {}").
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/http/client.hpp"
#include "core/http/status_text.hpp"
#include "core/records.hpp"

namespace kw::core {

struct AppCore;

std::string network_error(std::string_view description);
std::string bad_response(std::string_view description);

// `base_url` followed directly by `path`, nothing added or removed.
http::Request service_request(std::string method, std::string_view base_url, std::string_view path,
                              std::vector<http::Header> headers = {}, std::optional<json::Json> body = {});

http::Header bearer(std::string_view access_token);

// Note for every coroutine here: g++ 12 may destroy a temporary of class type twice when
// it stands in a co_await expression, so arguments are built as named values first.

// Sends once; a failure before the status (a time-out included) becomes "network: {}".
Task<std::expected<http::Response, std::string>> send_to_service(http::Client& client, http::Request request);

// Writes "{reply} unreadable: {cause}" when `reply` names the reply with its component tag
// ("[auth] sign-in reply"); the page is only told that the reply could not be read.
void log_unreadable(std::string_view reply, std::string_view cause);

// The whole body; a failure while receiving it becomes "bad response: {}" (logged as above),
// a body that fell silent past the client's bound "network: {}".
Task<std::expected<std::string, std::string>> read_reply_body(http::Response& response, std::string_view reply = {});

// The whole body read as a record; a body that is not the record becomes
// "bad response: error decoding response body", and its cause goes to the log.
template <class ReadFn>
auto read_reply(http::Response& response, ReadFn read, std::string_view reply = {})
    -> Task<std::expected<typename std::invoke_result_t<ReadFn, std::string_view>::value_type, std::string>> {
  auto body = co_await read_reply_body(response, reply);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto record = read(std::string_view(*body));
  if (!record) {
    log_unreadable(reply, record.error());
    co_return std::unexpected(bad_response(decoding_error));
  }
  co_return std::move(*record);
}

// The `ApiError` of a failure reply; none when the body cannot be read as one.
Task<std::optional<ApiError>> read_error_reply(http::Response& response);

// Obtains the access token, then sends the request with "Authorization" first.
Task<std::expected<http::Response, std::string>> send_authorized(AppCore& core, http::Request request);

// POST /auth/refresh with the refresh token.
Task<std::expected<http::Response, std::string>> send_refresh(http::Client& client, std::string_view base_url,
                                                              std::string_view refresh_token);

}  // namespace kw::core
