#pragma once
// What the service expects of each request: the headers it carries and the JSON fields of
// its body, checked as the client sends them. Each fault found is one text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/fake_service.hpp"

namespace kw::stand_in {

enum class Kind { text, texts };

struct FieldRule {
  std::string_view name;
  Kind kind;
  bool required;  // else it may be left out, but never written as null
};

struct EndpointRule {
  std::string_view method;
  std::string_view path;
  bool bearer;                      // "Authorization: Bearer <access token>"
  bool device_id;                   // "X-Device-Id"
  bool session_start;               // "X-Device-Name", and "X-Session-Takeover: 1" on a takeover
  bool json_body;                   // a JSON object of `fields`; else no body at all
  std::span<const FieldRule> fields;
};

struct Checked {
  std::vector<std::string> faults;
  json::Json body;  // the body's object when it could be read, else null
};

Checked check_request(const EndpointRule& rule, const test::RecordedRequest& request);

// The access token of "Authorization: Bearer <token>", empty when there is none.
std::string bearer_token(const test::RecordedRequest& request);

}  // namespace kw::stand_in
