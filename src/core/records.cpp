/*
 * Turns records into JSON with the to_json overloads and turns JSON back into records with the
 * read functions. A reader of body text goes through read_body, which parses the text and hands
 * the document to a lambda; the lambda pulls its keys through a FieldReader and closes with
 * finish. The caller gets a whole record or one fault text, not a half-filled record.
 * read_profile_dto takes a value that is already parsed and starts at the FieldReader step.
 * Nothing is shared between calls.
 */
#include "core/records.hpp"

namespace kw::core {

using json::Json;

namespace {

// Reads the keys of one object, keeping the first fault; the record is read only when
// no key failed.
class FieldReader {
 public:
  // A value that is not an object sets the fault here, so the key reads that follow cannot replace
  // it with a less useful one.
  explicit FieldReader(const Json& value) : value_(value) {
    if (!value.is_object()) fault_ = "expected an object";
  }

  // Returns T{} on failure instead of stopping, which lets a caller read all keys in one
  // initialiser list. finish then keeps such a placeholder from getting out.
  template <class T>
  T required(std::string_view key) {
    return take(json::required<T>(value_, key));
  }
  template <class T>
  T defaulted(std::string_view key, T fallback = T{}) {
    return take(json::defaulted<T>(value_, key, std::move(fallback)));
  }
  // Missing and null both give an empty optional, whereas defaulted refuses a null that is
  // present.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    return take(json::optional<T>(value_, key));
  }

  // Must be the last step of each reader: the fault is looked at only here, and the record passed
  // in may hold placeholders until then.
  template <class R>
  std::expected<R, std::string> finish(R record) const {
    if (fault_) return std::unexpected(*fault_);
    return record;
  }

 private:
  template <class T>
  T take(std::expected<T, std::string> result) {
    if (result) return std::move(*result);
    // A later fault is dropped, so the text names the first key that failed in reading order.
    if (!fault_ && value_.is_object()) fault_ = result.error();
    return T{};
  }

  // Borrowed, not copied: the parsed document has to outlive the reader.
  const Json& value_;
  std::optional<std::string> fault_;
};

// The parser's description without the text it last read, which may be part of a token.
std::string without_content(std::string fault) {
  // Cuts from the marker to the end and leaves a text without it whole. The match is on the
  // parser's exact wording, so another JSON library would need another marker.
  if (const auto at = fault.find("; last read:"); at != std::string::npos) fault.erase(at);
  return fault;
}

// Parses a whole body and reads one record from it; the fault names what was wrong.
template <class R, class ReadFn>
std::expected<R, std::string> read_body(std::string_view body, ReadFn read) {
  // Unknown keys are skipped unread, also when given twice; a known key given twice fails.
  auto doc = json::parse(body, json::DuplicateKeys::refuse_when_read);
  if (!doc) return std::unexpected(without_content(std::move(doc.error())));
  // The document dies on return, so a record must own its values and keep no view into it.
  return read(*doc);
}

// An absent value leaves the key out altogether; it is not written as null.
void put_optional(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

std::expected<DirectionInfo, std::string> read_direction(const Json& v) {
  FieldReader r(v);
  // Braces evaluate left to right, which fixes the order of the reads; with both keys missing the
  // fault is about "key". The order must also match the struct's fields.
  DirectionInfo record{r.required<std::string>("key"), r.required<std::string>("name")};
  return r.finish(std::move(record));
}

}  // namespace

Json to_json(const LoginRequest& r) { return {{"email", r.email}, {"password", r.password}}; }
Json to_json(const RefreshRequest& r) { return {{"refreshToken", r.refresh_token}}; }
Json to_json(const SessionRequest& r) { return {{"sessionId", r.session_id}}; }
Json to_json(const RenderRequest& r) { return {{"source", r.source}, {"theme", r.theme}}; }

Json to_json(const AnswerRequest& r) {
  Json out = {{"transcript", r.transcript}};
  put_optional(out, "context", r.context);
  put_optional(out, "answerLanguage", r.answer_language);
  return out;
}

// The optional keys are in snake_case here, while AnswerRequest writes answerLanguage. These
// strings are the wire names, so keep each spelling as it is.
Json to_json(const ExplainRequest& r) {
  Json out = {{"fragment", r.fragment}};
  put_optional(out, "answer_context", r.answer_context);
  put_optional(out, "answer_language", r.answer_language);
  return out;
}

Json to_json(const ChatImageRequest& r) {
  Json out = {{"prompt", r.prompt}, {"image_base64", r.image_base64}, {"media_type", r.media_type}};
  put_optional(out, "answer_language", r.answer_language);
  put_optional(out, "transcript", r.transcript);
  put_optional(out, "mode", r.mode);
  // An empty list that is present is still written, as an empty array; only an absent one drops
  // the key.
  if (r.images) out["images"] = *r.images;
  return out;
}

// Both keys are written in either case: a success without an error gives {"ok":true,"error":null}.
Json to_json(const LoginResult& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return out;
}

Json to_json(const ProfileDto& r) {
  Json out = Json::object();
  out["directions"] = r.directions;
  out["stack"] = r.stack;
  out["codeLanguage"] = r.code_language;
  out["answerStyle"] = r.answer_style;
  return out;
}

Json to_json(const DirectionInfo& r) { return {{"key", r.key}, {"name", r.name}}; }

Json to_json(const std::vector<DirectionInfo>& list) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json out = Json::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

std::expected<AuthResponse, std::string> read_auth_response(std::string_view body) {
  return read_body<AuthResponse>(body, [](const Json& v) {
    FieldReader r(v);
    AuthResponse record{r.required<std::string>("accessToken"), r.required<std::string>("refreshToken"),
                        r.defaulted<std::string>("expiresAt")};
    return r.finish(std::move(record));
  });
}

std::expected<StartResponse, std::string> read_start_response(std::string_view body) {
  return read_body<StartResponse>(body, [](const Json& v) {
    FieldReader r(v);
    // Only the heartbeat interval falls back, to 10 seconds; a reply without sessionId or
    // balanceSeconds fails, although the struct has a default balance.
    StartResponse record{r.required<std::string>("sessionId"),
                         r.defaulted<std::int64_t>("heartbeatIntervalSeconds", 10),
                         r.required<std::int64_t>("balanceSeconds"), r.optional<std::string>("passExpiresAt")};
    return r.finish(std::move(record));
  });
}

std::expected<HeartbeatResponse, std::string> read_heartbeat_response(std::string_view body) {
  return read_body<HeartbeatResponse>(body, [](const Json& v) {
    FieldReader r(v);
    HeartbeatResponse record{r.required<bool>("active"), r.optional<std::string>("endReason"),
                             r.required<std::int64_t>("balanceSeconds"), r.optional<std::string>("passExpiresAt")};
    return r.finish(std::move(record));
  });
}

std::expected<MeResponse, std::string> read_me_response(std::string_view body) {
  return read_body<MeResponse>(body, [](const Json& v) {
    FieldReader r(v);
    MeResponse record{r.defaulted<std::string>("email"), r.required<std::int64_t>("balanceSeconds"),
                      r.optional<std::string>("passExpiresAt")};
    return r.finish(std::move(record));
  });
}

std::expected<ProfileResponse, std::string> read_profile_response(std::string_view body) {
  return read_body<ProfileResponse>(body, [](const Json& v) {
    FieldReader r(v);
    // The three texts stay optional so that a caller can tell a missing value from an empty one;
    // missing directions become an empty list.
    ProfileResponse record{r.defaulted<std::vector<std::string>>("directions"), r.optional<std::string>("stack"),
                           r.optional<std::string>("codeLanguage"), r.optional<std::string>("answerStyle")};
    return r.finish(std::move(record));
  });
}

std::expected<std::vector<DirectionInfo>, std::string> read_directions(std::string_view body) {
  // The return type is spelled out because the lambda returns both an unexpected and a plain
  // vector, from which no single type can be deduced.
  return read_body<std::vector<DirectionInfo>>(
      body, [](const Json& v) -> std::expected<std::vector<DirectionInfo>, std::string> {
        if (!v.is_array()) return std::unexpected("expected an array");
        std::vector<DirectionInfo> list;
        for (const auto& item : v) {
          auto d = read_direction(item);
          // One bad item fails the whole list, and the items read before it are discarded.
          if (!d) return std::unexpected(d.error());
          list.push_back(std::move(*d));
        }
        return list;
      });
}

std::optional<ApiError> read_api_error(std::string_view body) {
  auto record = read_body<ApiError>(body, [](const Json& v) {
    FieldReader r(v);
    ApiError e{r.required<std::string>("error")};
    return r.finish(std::move(e));
  });
  // The fault is dropped on purpose of the return type: {"error":5} and an empty body both give
  // none, and the caller cannot tell them apart.
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<SseEvent, std::string> read_sse_event(std::string_view text) {
  return read_body<SseEvent>(text, [](const Json& v) {
    FieldReader r(v);
    // All keys are optional, so {} reads as an event with nothing set, while {"done":"yes"} fails
    // the line.
    SseEvent event{r.optional<std::string>("transcript"), r.optional<std::string>("delta"), r.optional<bool>("done"),
                   r.optional<std::string>("error")};
    return r.finish(std::move(event));
  });
}

std::expected<ProfileDto, std::string> read_profile_dto(const Json& value) {
  FieldReader r(value);
  ProfileDto record{r.defaulted<std::vector<std::string>>("directions"), r.defaulted<std::string>("stack"),
                    r.defaulted<std::string>("codeLanguage"), r.defaulted<std::string>("answerStyle")};
  return r.finish(std::move(record));
}

}  // namespace kw::core
