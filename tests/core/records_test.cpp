/*
 * Checks the JSON written for records, the readers of the service's replies, the HTTP status
 * phrases and the conversion of RFC 3339 times to milliseconds. Many tests are a table of inputs
 * and expected outcomes run through one loop, so a new case is usually a new row. The text readers
 * are held to common rules: unknown keys are skipped, a known key given twice or with the wrong
 * kind of value spoils the whole reply, and an absent key is a fault or takes a default depending
 * on the record. Faults come back as values, not exceptions.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/rfc3339.hpp"
#include "core/account_events.hpp"
#include "core/http/status_text.hpp"
#include "support/deep_json.hpp"

using namespace kw;
using namespace kw::core;

// The whole text is compared, so renaming or reordering a key fails here. Key style is part of
// each record's format: some use camel case, others snake case such as answer_context.
TEST(Records, RequestBodiesKeepKeyOrderAndLeaveOutNone) {
  EXPECT_EQ(json::write(to_json(LoginRequest{"a@b.c", "p\"w\n"})), R"({"email":"a@b.c","password":"p\"w\n"})");
  EXPECT_EQ(json::write(to_json(RefreshRequest{"r"})), R"({"refreshToken":"r"})");
  EXPECT_EQ(json::write(to_json(RenderRequest{"graph TD", "dark"})), R"({"source":"graph TD","theme":"dark"})");
  EXPECT_EQ(json::write(to_json(AnswerRequest{"t", {}, {}})), R"({"transcript":"t"})");
  EXPECT_EQ(json::write(to_json(AnswerRequest{"t", "c", "de"})), R"({"transcript":"t","context":"c","answerLanguage":"de"})");
  EXPECT_EQ(json::write(to_json(ExplainRequest{"f", "c", {}})), R"({"fragment":"f","answer_context":"c"})");
  EXPECT_EQ(json::write(to_json(ChatImageRequest{"p", "aW1n", "image/png", {}, {}, {}, {}})),
            R"({"prompt":"p","image_base64":"aW1n","media_type":"image/png"})");
  EXPECT_EQ(json::write(to_json(ChatImageRequest{"p", "i", "m", "en", "t", "solve", std::vector<std::string>{"x"}})),
            R"({"prompt":"p","image_base64":"i","media_type":"m","answer_language":"en","transcript":"t","mode":"solve","images":["x"]})");
  EXPECT_EQ(json::write(to_json(SessionRequest{"s1"})), R"({"sessionId":"s1"})");
  // An empty string in the profile is still written; only an optional without a value is left out
  // of the requests above.
  EXPECT_EQ(json::write(to_json(ProfileDto{{"backend"}, "", "go", "short"})),
            R"({"directions":["backend"],"stack":"","codeLanguage":"go","answerStyle":"short"})");
  // Unlike the requests, this record writes a missing error as null, so the key is present either
  // way.
  EXPECT_EQ(json::write(to_json(LoginResult{true, std::nullopt})), R"({"ok":true,"error":null})");
  EXPECT_EQ(json::write(to_json(LoginResult{false, "#auth-wrong"})), R"({"ok":false,"error":"#auth-wrong"})");
  EXPECT_EQ(json::write(to_json(std::vector<DirectionInfo>{{"k", "ключ"}})), "[{\"key\":\"k\",\"name\":\"ключ\"}]");
}

TEST(Records, AuthResponse) {
  auto full = read_auth_response(R"( {"accessToken":"a","refreshToken":"r","expiresAt":"x","extra":[1,{}]} )" "\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->expires_at, "x");
  // An absent expiresAt reads as an empty string, while a null or a number there is a fault, as
  // the table below shows.
  EXPECT_EQ(read_auth_response(R"({"accessToken":"a","refreshToken":"r"})")->expires_at, "");
  // The fault is named for the log, without any of the body's text (which holds tokens).
  struct Case {
    const char* body;
    // Columns count bytes from 1. In the body with a stray x, the object ends at column 43 and a
    // space follows, so the fault is at 45. In the one with a lone \xC3 at column 23, the fault is
    // at 24, the quote standing where a continuation byte was due. A wrong kind is named as
    // "number", never with its value.
    std::string fault;
  } cases[] = {
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":null})", "invalid type: null, expected a string for `expiresAt`"},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":1700000000})",
       "invalid type: number, expected a string for `expiresAt`"},
      {R"({"accessToken":"a"})", "missing field `refreshToken`"},
      {R"({"accessToken":"SECRET","refreshToken":"r"} x)", "parse error at line 1, column 45: syntax error while "
                                                          "parsing value - invalid literal"},
      {R"({"accessToken":"a","accessToken":"b","refreshToken":"r"})", "duplicate field `accessToken`"},
      {"{\"accessToken\":\"SECRET\xC3\",\"refreshToken\":\"r\"}",
       "parse error at line 1, column 24: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal"},
      {"[]", "expected an object"},
  };
  for (const auto& c : cases) {
    auto r = read_auth_response(c.body);
    // Stops the test on a readable body, because error() may only be called when there is no
    // value.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.fault);
  }
}

TEST(Records, MeStartAndHeartbeatReplies) {
  struct Case {
    const char* body;
    // Seconds must be a JSON integer within 64 bits: 9223372036854775807 is read, one more is
    // refused, and so are 60.0 and "60". A null is accepted for passExpiresAt but not for email.
    bool readable;
    // Compared only for readable bodies; the 0 in the refused rows is a filler.
    std::int64_t balance;
  } cases[] = {
      {R"({"balanceSeconds":9223372036854775807})", true, INT64_MAX},
      {R"({"balanceSeconds":-5,"email":"x"})", true, -5},
      {R"({"balanceSeconds":9223372036854775808})", false, 0},
      {R"({"balanceSeconds":60.0})", false, 0},
      {R"({"balanceSeconds":"60"})", false, 0},
      {R"({"balanceSeconds":1,"email":null})", false, 0},
      {R"({"balanceSeconds":1,"passExpiresAt":null})", true, 1},
      {R"({})", false, 0},
      // One JSON value with only white space around it; a known key twice is a fault, an
      // unknown one is skipped with its value.
      {" \t\r\n{\"balanceSeconds\":1}\r\n ", true, 1},
      {R"({"balanceSeconds":1} x)", false, 0},
      {"\xEF\xBB\xBF{\"balanceSeconds\":1}", false, 0},
      {R"({"balanceSeconds":1,"balanceSeconds":2})", false, 0},
      {R"({"balanceSeconds":1,"email":"a","email":"b"})", false, 0},
      {R"({"balanceSeconds":1,"passExpiresAt":null,"passExpiresAt":null})", false, 0},
      {R"({"balanceSeconds":1,"note":1,"note":"again"})", true, 1},
      {R"({"meta":{"a":1,"a":[2]},"balanceSeconds":3})", true, 3},
  };
  for (const auto& c : cases) {
    auto r = read_me_response(c.body);
    EXPECT_EQ(r.has_value(), c.readable) << c.body;
    if (r) {
      EXPECT_EQ(r->balance_seconds, c.balance);
    }
  }
  EXPECT_EQ(read_me_response(R"({"balanceSeconds":1})")->email, "");
  EXPECT_FALSE(read_me_response(R"({"balanceSeconds":1,"passExpiresAt":null})")->pass_expires_at);

  // Without the key the interval is 10 seconds.
  EXPECT_EQ(read_start_response(R"({"sessionId":"s","balanceSeconds":1})")->heartbeat_interval_seconds, 10);
  // A negative interval is kept as sent; heartbeat_interval is what turns anything below one into
  // a second.
  EXPECT_EQ(read_start_response(R"({"sessionId":"s","balanceSeconds":1,"heartbeatIntervalSeconds":-3})")
                ->heartbeat_interval_seconds,
            -3);
  // The default stands in for an absent key only, so null is refused, as is a fraction.
  EXPECT_FALSE(read_start_response(R"({"sessionId":"s","balanceSeconds":1,"heartbeatIntervalSeconds":null})"));
  EXPECT_FALSE(read_start_response(R"({"sessionId":"s","balanceSeconds":1,"heartbeatIntervalSeconds":10.5})"));
  auto beat = read_heartbeat_response(R"({"active":false,"endReason":"balance","balanceSeconds":0})");
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->end_reason, "balance");
  // A 1 does not pass for true.
  EXPECT_FALSE(read_heartbeat_response(R"({"active":1,"balanceSeconds":0})"));
}

TEST(Records, ProfileDirectionsAndApiError) {
  auto empty = read_profile_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->directions.empty());
  // An absent stack stays without a value here, whereas read_profile_dto gives an empty string.
  EXPECT_FALSE(empty->stack);
  EXPECT_FALSE(read_profile_response(R"({"directions":null})"));
  // One element of the wrong kind refuses the whole list.
  EXPECT_FALSE(read_profile_response(R"({"directions":["a",1]})"));

  auto list = read_directions(R"([{"key":"b","name":"Backend","order":2},{"key":"a","name":"AI"}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The service's order is kept: "b" stays ahead of "a".
  EXPECT_EQ((*list)[0].key, "b");
  EXPECT_FALSE(read_directions(R"([{"key":"b"}])"));
  EXPECT_FALSE(read_directions(R"({"key":"b","name":"n"})"));
  // The duplicate rule holds inside list elements too: an unknown key may repeat, a known one may
  // not.
  EXPECT_TRUE(read_directions(R"([{"key":"b","name":"n","tag":1,"tag":2}])"));
  EXPECT_FALSE(read_directions(R"([{"key":"b","name":"n","key":"c"}])"));

  EXPECT_EQ(read_api_error(R"({"error":"nope","code":7})")->error, "nope");
  EXPECT_EQ(read_api_error(R"({"error":""})")->error, "");
  EXPECT_EQ(read_api_error(R"({"error":"nope","code":1,"code":2})")->error, "nope");
  // None of these yields an error text, neither a body that is not JSON nor one whose error key is
  // absent, repeated or not a string. An empty string, as above, does count as one.
  for (const char* none : {"", "<html>", R"({"message":"x"})", R"({"error":3})", R"({"error":null})",
                           R"({"error":"a","error":"b"})"})
    EXPECT_FALSE(read_api_error(none)) << none;
}

// Every reader of the service's text refuses a reply nested past the bound, and says why.
TEST(Records, ADeeplyNestedReplyIsUnreadableWhateverTheRecord) {
  using Reader = std::function<std::expected<void, std::string>(std::string_view)>;
  // The readers return different record types; this wrapper drops the record and keeps only
  // success or the fault, so that they all fit one table.
  const auto fault_of = [](auto read) -> Reader {
    return [read](std::string_view body) -> std::expected<void, std::string> {
      auto record = read(body);
      if (!record) return std::unexpected(record.error());
      return {};
    };
  };
  struct Case {
    const char* name;
    Reader read;
    std::string known_keys;
  } cases[] = {
      {"AuthResponse", fault_of(read_auth_response), R"("accessToken":"a","refreshToken":"r")"},
      {"StartResponse", fault_of(read_start_response), R"("sessionId":"s","balanceSeconds":1)"},
      {"HeartbeatResponse", fault_of(read_heartbeat_response), R"("active":true,"balanceSeconds":1)"},
      {"MeResponse", fault_of(read_me_response), R"("balanceSeconds":1)"},
      {"ProfileResponse", fault_of(read_profile_response), R"("stack":"go")"},
      {"SseEvent", fault_of(read_sse_event), R"("delta":"d")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shallow nesting under the same unknown key must pass, which shows that the refusal below
    // comes from the depth alone.
    EXPECT_TRUE(c.read(test::nested_under_unknown_key(3, c.known_keys)));
    EXPECT_EQ(c.read(test::nested_under_unknown_key(100'000, c.known_keys)),
              std::unexpected(std::string("nesting deeper than 256 levels")));
  }
  // Directions come as an array, so the nested value is put inside an element by hand instead of
  // going through the table.
  const std::string direction = R"({"key":"k","name":"n","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  EXPECT_EQ(read_directions("[" + direction + "]").error(), "nesting deeper than 256 levels");
  EXPECT_EQ(read_api_error(test::nested_under_unknown_key(3, R"("error":"e")"))->error, "e");
  EXPECT_FALSE(read_api_error(test::nested_under_unknown_key(100'000, R"("error":"e")")));
}

TEST(Records, PageProfileTakesDefaultsButNoWrongKinds) {
  // This reader takes a parsed value, not text, and the parse result is used unchecked, so every
  // text given here must be valid JSON.
  const auto read = [](const char* text) { return read_profile_dto(*json::parse(text)); };
  auto full = read(R"({"directions":["x"],"stack":"s","codeLanguage":"c","answerStyle":"a","more":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->answer_style, "a");
  // Absent keys take their defaults.
  for (const char* partial : {R"({})", R"({"directions":[],"stack":"s","codeLanguage":"c"})"}) {
    auto r = read(partial);
    ASSERT_TRUE(r) << partial;
    // The 15 characters compared end with the opening bracket: directions is written as an array
    // even when the key was absent.
    EXPECT_EQ(json::write(to_json(*r)).substr(0, 15), R"({"directions":[)") << partial;
    EXPECT_EQ(r->answer_style, "");
  }
  EXPECT_EQ(json::write(to_json(*read("{}"))), R"({"directions":[],"stack":"","codeLanguage":"","answerStyle":""})");
  // Null is a wrong kind, not an absent key, and a value that is not an object is refused as a
  // whole.
  for (const char* bad : {R"({"directions":[],"stack":null,"codeLanguage":"c","answerStyle":"a"})",
                          R"({"directions":null,"stack":"","codeLanguage":"","answerStyle":""})",
                          R"({"directions":[1]})", R"({"answerStyle":5})", "null", "\"p\"", "3", "true", "[]"}) {
    auto r = read(bad);
    EXPECT_FALSE(r) << bad;
    // EXPECT_FALSE lets the loop go on after a failure, so error() needs its own guard.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

// The phrases are compared exactly, including 203 without the usual hyphen and the placeholder for
// a code that has no phrase, such as 599.
TEST(StatusText, OwnPhraseTable) {
  struct Case {
    std::uint16_t code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {203, "203 Non Authoritative Information"},
               {401, "401 Unauthorized"},
               {413, "413 Payload Too Large"},
               {418, "418 I'm a teapot"},
               {422, "422 Unprocessable Entity"},
               {425, "425 Too Early"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(http::status_text(c.code), c.text);
  // Success is 200 to 299, both ends included; a 304 is not one.
  EXPECT_TRUE(http::is_success(200));
  EXPECT_TRUE(http::is_success(299));
  EXPECT_FALSE(http::is_success(199));
  EXPECT_FALSE(http::is_success(300));
  EXPECT_FALSE(http::is_success(304));
}

TEST(Rfc3339, InstantsAndMillis) {
  struct Case {
    std::optional<std::string> text;
    // Milliseconds since 1970 in UTC. The offset is taken off, so 03:00 at +03:00 and 23:30 the
    // day before at -00:30 are both midnight. Digits past the third of a fraction are dropped.
    // Missing or unreadable text gives 0, the same as the epoch itself, so callers cannot tell
    // these apart.
    std::int64_t millis;
  } cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600000},
      {"2025-01-01T03:00:00+03:00", 1735689600000},
      {"2024-12-31T23:30:00-00:30", 1735689600000},
      {"2025-01-31t12:00:00.123456789z", 1738324800123},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1969-12-31T23:59:59.9995Z", 0},  // half a millisecond before the epoch: truncated toward zero
      {"1969-12-31T23:59:58.5Z", -1500},
      {"9999-12-31T23:59:59Z", 253402300799000},
      {"9999-12-31T23:59:59.999999999Z", 253402300799999},
      {std::nullopt, 0},
      {"", 0},
      {"2025-01-01", 0},
      {"1735689600", 0},
      {"2025-01-01T00:00:00", 0},
      {"2025-02-29T00:00:00Z", 0},
      {"2025-01-01T24:00:00Z", 0},
      {"2025-01-01T00:00:00.Z", 0},
      {"2025-01-01T00:00:00+0300", 0},
      {"2025-01-01T00:00:00Z ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_millis(c.text), c.millis) << c.text.value_or("<none>");

  EXPECT_EQ(parse_rfc3339("2025-01-01T03:00:00+03:00")->offset_minutes, 180);
  // Equality compares the instant, not the offset it was written with: these two differ by 180
  // minutes in offset and are still equal.
  EXPECT_EQ(*parse_rfc3339("2025-01-01T03:00:00+03:00"), *parse_rfc3339("2025-01-01T00:00:00Z"));
  // Ordering takes the fraction of a second into account.
  EXPECT_LT(*parse_rfc3339("2025-01-01T00:00:00.1Z"), *parse_rfc3339("2025-01-01T00:00:00.2Z"));
}
