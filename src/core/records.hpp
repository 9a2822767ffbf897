#pragma once
// The JSON records exchanged with the service and with the page. Writers keep the keys in
// the order of each record; readers are strict (exact kinds; required, defaulted and
// optional keys; a key given twice makes the body unreadable).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kw::core {

// The one description the page gets of a reply body that is not the expected record.
inline constexpr std::string_view decoding_error = "error decoding response body";

// Request bodies.
struct LoginRequest {
  std::string email;
  std::string password;
};
struct RefreshRequest {
  std::string refresh_token;
};
struct SessionRequest {
  std::string session_id;
};
struct RenderRequest {
  std::string source;
  std::string theme;
};
struct AnswerRequest {
  std::string transcript;
  std::optional<std::string> context;
  std::optional<std::string> answer_language;
};
struct ExplainRequest {
  std::string fragment;
  std::optional<std::string> answer_context;
  std::optional<std::string> answer_language;
};
struct ChatImageRequest {
  std::string prompt;
  std::string image_base64;
  std::string media_type;
  std::optional<std::string> answer_language;
  std::optional<std::string> transcript;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> images;
};

// Replies of the service.
struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  std::string expires_at;  // RFC 3339, empty when left out
};
struct StartResponse {
  std::string session_id;
  std::int64_t heartbeat_interval_seconds = 10;
  std::int64_t balance_seconds = 0;
  std::optional<std::string> pass_expires_at;
};
struct HeartbeatResponse {
  bool active = false;
  std::optional<std::string> end_reason;
  std::int64_t balance_seconds = 0;
  std::optional<std::string> pass_expires_at;
};
struct MeResponse {
  std::string email;
  std::int64_t balance_seconds = 0;
  std::optional<std::string> pass_expires_at;
};
struct ProfileResponse {
  std::vector<std::string> directions;
  std::optional<std::string> stack;
  std::optional<std::string> code_language;
  std::optional<std::string> answer_style;
};
struct DirectionInfo {
  std::string key;
  std::string name;
};
struct ApiError {
  std::string error;
};
// One data line of a streamed reply. Every key may be missing or null: both mean absent.
struct SseEvent {
  std::optional<std::string> transcript;  // the question as the service heard it
  std::optional<std::string> delta;       // the next piece of the reply
  std::optional<bool> done;
  std::optional<std::string> error;
};

// Exchanged with the page.
struct LoginResult {
  bool ok = false;
  std::optional<std::string> error;  // written as null when none
};
struct ProfileDto {
  std::vector<std::string> directions;
  std::string stack;
  std::string code_language;
  std::string answer_style;
};

json::Json to_json(const LoginRequest& r);
json::Json to_json(const RefreshRequest& r);
json::Json to_json(const SessionRequest& r);
json::Json to_json(const RenderRequest& r);
json::Json to_json(const AnswerRequest& r);
json::Json to_json(const ExplainRequest& r);
json::Json to_json(const ChatImageRequest& r);
json::Json to_json(const LoginResult& r);
json::Json to_json(const ProfileDto& r);
json::Json to_json(const DirectionInfo& r);
json::Json to_json(const std::vector<DirectionInfo>& list);

// Readers of a whole reply body. The error names the fault for the log (a syntax error, a
// missing key, a value of the wrong kind) and never holds the body's content; the page is
// told only `decoding_error`.
std::expected<AuthResponse, std::string> read_auth_response(std::string_view body);
std::expected<StartResponse, std::string> read_start_response(std::string_view body);
std::expected<HeartbeatResponse, std::string> read_heartbeat_response(std::string_view body);
std::expected<MeResponse, std::string> read_me_response(std::string_view body);
std::expected<ProfileResponse, std::string> read_profile_response(std::string_view body);
std::expected<std::vector<DirectionInfo>, std::string> read_directions(std::string_view body);
// An `ApiError` body; none when the body is not one (empty, not JSON, no text `error`).
std::optional<ApiError> read_api_error(std::string_view body);
// One JSON object and nothing after it; a known key of another kind, or given twice, makes
// the line unreadable.
std::expected<SseEvent, std::string> read_sse_event(std::string_view text);

// The page's `profile` argument: an absent key takes its default (no directions, empty
// texts); a present key must be of its kind, null included. The error text names the fault.
std::expected<ProfileDto, std::string> read_profile_dto(const json::Json& value);

}  // namespace kw::core
