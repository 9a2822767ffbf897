/*
 * Compares a recorded request with an endpoint's rule and collects the mismatches as texts, so one
 * run can report several. Headers come first, then the body, whose fields are checked once it has
 * parsed as a JSON object. That object is handed back even when some of its fields are at fault.
 * The rule's method and path are not compared here.
 */
#include "checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kw::stand_in {

namespace {

// HTTP header names ignore case. The casts are needed because std::tolower is undefined for
// negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Looking up a header gives a single value, so repeats have to be counted in the list itself.
std::size_t count_of(const test::RecordedRequest& request, std::string_view name) {
  return static_cast<std::size_t>(
      std::ranges::count_if(request.headers, [&](const auto& h) { return same_name(h.first, name); }));
}

// A header the endpoint takes or must not get, once at most.
void check_presence(std::vector<std::string>& faults, const test::RecordedRequest& request, std::string_view name,
                    bool wanted) {
  const std::size_t n = count_of(request, name);
  if (wanted && n == 0) faults.push_back(fmt::format("no {} header", name));
  if (!wanted && n > 0) faults.push_back(fmt::format("a {} header it does not take", name));
  // Independent of the two checks above: an unwanted header sent twice gives two faults.
  if (n > 1) faults.push_back(fmt::format("the {} header {} times", name, n));
}

std::string_view kind_name(Kind kind) { return kind == Kind::text ? "text" : "a list of texts"; }

// An empty array counts as a list of texts, since all_of holds for no elements.
bool has_kind(const json::Json& value, Kind kind) {
  if (kind == Kind::text) return value.is_string();
  return value.is_array() && std::ranges::all_of(value, [](const json::Json& v) { return v.is_string(); });
}

// The first pass goes over the body and finds unknown, null and wrongly typed fields; the second
// goes over the rules and finds missing ones. A required field sent as null is reported once,
// because the body still contains its key.
void check_fields(std::vector<std::string>& faults, const json::Json& body, std::span<const FieldRule> fields) {
  for (const auto& [key, value] : body.items()) {
    const auto rule = std::ranges::find(fields, key, &FieldRule::name);
    if (rule == fields.end()) {
      faults.push_back(fmt::format("body field `{}` is not one of the request's", key));
    } else if (value.is_null()) {
      faults.push_back(fmt::format("body field `{}` is null (a field without a value is left out)", key));
    } else if (!has_kind(value, rule->kind)) {
      faults.push_back(fmt::format("body field `{}` is {}, not {}", key, value.type_name(), kind_name(rule->kind)));
    }
  }
  for (const auto& rule : fields)
    if (rule.required && !body.contains(rule.name)) faults.push_back(fmt::format("body field `{}` is missing", rule.name));
}

}  // namespace

// The scheme is matched with its exact case, and 7 is the length of "Bearer " with its space. An
// absent header, another scheme and an empty token all give an empty string.
std::string bearer_token(const test::RecordedRequest& request) {
  const auto value = request.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  return value->substr(7);
}

Checked check_request(const EndpointRule& rule, const test::RecordedRequest& request) {
  Checked out;
  auto& faults = out.faults;
  // A missing header compares unequal too, and is then reported as "".
  if (request.header("User-Agent") != "kestrowl")
    faults.push_back(fmt::format("user agent \"{}\", not \"kestrowl\"", request.header("User-Agent").value_or("")));

  check_presence(faults, request, "Authorization", rule.bearer);
  // Limited to exactly one header, because check_presence has already reported a missing or
  // repeated one.
  if (rule.bearer && count_of(request, "Authorization") == 1 && bearer_token(request).empty())
    faults.push_back("an Authorization header that is not \"Bearer <token>\"");
  check_presence(faults, request, "X-Device-Id", rule.device_id);
  if (rule.device_id && request.header("X-Device-Id") == "") faults.push_back("an empty X-Device-Id");
  check_presence(faults, request, "X-Device-Name", rule.session_start);
  // This header may be absent even where it is allowed, so check_presence does not fit. The count
  // above zero also means there is a value to dereference below.
  if (count_of(request, "X-Session-Takeover") > 0) {
    if (!rule.session_start) faults.push_back("a X-Session-Takeover header it does not take");
    else if (request.header("X-Session-Takeover") != "1")
      faults.push_back(fmt::format("X-Session-Takeover \"{}\", not \"1\"", *request.header("X-Session-Takeover")));
  }

  const auto content_type = request.header("Content-Type");
  if (!rule.json_body) {
    if (content_type) faults.push_back(fmt::format("Content-Type \"{}\" on a request without a body", *content_type));
    if (!request.body.empty()) faults.push_back(fmt::format("a body of {} bytes where none belongs", request.body.size()));
    return out;
  }
  if (content_type != "application/json")
    faults.push_back(fmt::format("Content-Type \"{}\", not \"application/json\"", content_type.value_or("")));
  // Parsed even after a wrong Content-Type, so that both faults are reported together.
  auto doc = json::parse(request.body);
  if (!doc) {
    faults.push_back(fmt::format("the body is not one JSON document: {}", doc.error()));
  } else if (!doc->is_object()) {
    faults.push_back(fmt::format("the body is {}, not an object", doc->type_name()));
  } else {
    check_fields(faults, *doc, rule.fields);
    // Moved last, since check_fields still reads the document.
    out.body = std::move(*doc);
  }
  return out;
}

}  // namespace kw::stand_in
