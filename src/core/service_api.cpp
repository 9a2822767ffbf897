/*
 * Builds requests to the service and turns the outcome into a value or a short error text. A
 * request put together by service_request goes out through send_to_service, and the body of the
 * response is then taken in by read_reply_body or read_error_reply. Two callers lead into that
 * same send: send_authorized waits for an access token first, while send_refresh carries the
 * refresh token in its JSON body.
 */
#include "core/service_api.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/app_core.hpp"
#include "core/http/url.hpp"
#include "core/records.hpp"
#include "core/tokens.hpp"

namespace kw::core {

std::string network_error(std::string_view description) { return fmt::format("network: {}", description); }
std::string bad_response(std::string_view description) { return fmt::format("bad response: {}", description); }

http::Request service_request(std::string method, std::string_view base_url, std::string_view path,
                              std::vector<http::Header> headers, std::optional<json::Json> body) {
  http::Request request{std::move(method), std::string(base_url) + std::string(path), std::move(headers), {}};
  // The optional itself is tested, so a body holding JSON null is still written and gets its
  // Content-Type, after the caller's own headers.
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::write(*body);
  }
  return request;
}

http::Header bearer(std::string_view access_token) { return {"Authorization", fmt::format("Bearer {}", access_token)}; }

Task<std::expected<http::Response, std::string>> send_to_service(http::Client& client, http::Request request) {
  // Copied first: the request is moved into the send, and the failure branch still needs its URL.
  const std::string url = request.url;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    // The page can only say that the service is out of reach: the cause goes to the log.
    if (auto parsed = http::parse_url(url); !parsed)
      log("[network] {} is not a service URL ({}); KW_BASE_URL gives the service's address", escape_controls(url),
          parsed.error());
    co_return std::unexpected(network_error(response.error()));
  }
  co_return std::move(*response);
}

void log_unreadable(std::string_view reply, std::string_view cause) {
  if (!reply.empty()) log("{} unreadable: {}", reply, cause);
}

Task<std::expected<std::string, std::string>> read_reply_body(http::Response& response, std::string_view reply) {
  auto body = co_await response.read_all();
  // Tested before the general failure, so a time-out counts as the network's and is not logged.
  // `reply` is read after the wait, so its text must outlive it.
  if (!body && response.timed_out()) co_return std::unexpected(network_error(body.error()));
  if (!body) {
    log_unreadable(reply, body.error());
    co_return std::unexpected(bad_response(body.error()));
  }
  co_return std::move(*body);
}

Task<std::optional<ApiError>> read_error_reply(http::Response& response) {
  auto body = co_await response.read_all();
  // The caller cannot tell a body that failed to arrive from one that is no `ApiError`.
  if (!body) co_return std::nullopt;
  co_return read_api_error(*body);
}

Task<std::expected<http::Response, std::string>> send_authorized(AppCore& core, http::Request request) {
  auto client = core.api_client;
  auto token = co_await access_token(core);
  // Without a token nothing is sent, and the token's error is passed on as it is.
  if (!token) co_return std::unexpected(std::move(token.error()));
  request.headers.insert(request.headers.begin(), bearer(*token));
  co_return co_await send_to_service(*client, std::move(request));
}

Task<std::expected<http::Response, std::string>> send_refresh(http::Client& client, std::string_view base_url,
                                                              std::string_view refresh_token) {
  auto request =
      service_request("POST", base_url, "/auth/refresh", {}, to_json(RefreshRequest{std::string(refresh_token)}));
  co_return co_await send_to_service(client, std::move(request));
}

}  // namespace kw::core
