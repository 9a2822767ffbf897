/*
 * Runs the account commands, from sign-in to sign-out, against a fake HTTP service and checks what
 * they return, send, store, log and tell the page. A test scripts a reply with service.on, runs
 * the command's coroutine to its end with run, then reads the result. The effects are seen in the
 * access token held in memory, the refresh token in the credential store, the page's events and
 * standard error. Tables of cases share one core, so a case starts with what the one before left
 * behind, and loops set up again what a case may use up.
 */
#include "core/service_commands.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/http/status_text.hpp"
#include "service_fixture.hpp"
#include "support/deep_json.hpp"

using namespace kw;
using namespace kw::core;
using shell::fake::EmittedEvent;
using test::Reply;
using test::run;

namespace {

using Commands = test::ServiceTest;
using Events = std::vector<EmittedEvent>;

// An std::unexpected compares with a result of whatever value type, so one helper serves the
// commands that return a number, a flag, a text or nothing.
std::unexpected<std::string> rejected(std::string text) { return std::unexpected(std::move(text)); }

// A result written as JSON text, so that tables can compare it.
template <class T>
std::expected<std::string, std::string> as_json_text(const std::expected<T, std::string>& result) {
  // Errors pass through unchanged. A value is compared as written JSON, which checks the order of
  // its keys and leaves out nothing.
  if (!result) return std::unexpected(result.error());
  return json::write(to_json(*result));
}

// Points the base URL at a port where nothing listens.
std::string unreachable_base_url() {
  // The returned text is made before the service is destroyed; its port closes as the function
  // ends.
  test::FakeService gone;
  return gone.base_url();
}

}  // namespace

// A refused sign-in is a result and not a failed call: ok is false and error holds a text for the
// page. The service's own error text wins when it is a string, even an empty one. A missing error
// or one of another kind falls back to a code chosen by the status, and statuses without a code of
// their own get "#auth-failed".
TEST_F(Commands, LoginByStatusAndBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    // Optional because the result's error is too: it is null when the sign-in succeeds.
    std::optional<std::string> error;
  } cases[] = {
      {401, R"({"error":"Wrong e-mail or password"})", "Wrong e-mail or password"},
      {401, "", "#auth-wrong"},
      {400, "", "#auth-invalid"},
      {403, "", "#auth-unconfirmed"},
      {429, "", "#auth-throttled"},
      {404, "", "#auth-failed"},
      {418, "", "#auth-failed"},
      {500, "<html>oops</html>", "#auth-failed"},
      {503, "", "#auth-failed"},
      {401, R"({"message":"x"})", "#auth-wrong"},
      {400, R"({"error":5})", "#auth-invalid"},
      {403, R"({"error":""})", ""},
  };
  sign_in(std::chrono::hours(1), "held-access");
  for (const auto& c : cases) {
    service.on("POST", "/auth/login", Reply::json(c.status, c.body));
    auto result = run(login(*core, "a@b.c", "pw"));
    ASSERT_TRUE(result) << c.status;
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error, c.error) << c.status << " " << c.body;
  }
  // A refusal leaves the earlier sign-in as it was.
  EXPECT_EQ(held_access(), "held-access");
  // Not one call reaches the credential store, so a refusal can neither clear nor overwrite what
  // is kept there.
  EXPECT_EQ(keyring->calls(), 0);
}

TEST_F(Commands, LoginSignsInAndReplacesTheHeldSet) {
  sign_in(std::chrono::hours(1), "old-access");
  service.on("POST", "/auth/login", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  // The quote in the password has to arrive escaped in the JSON body below.
  auto result = run(login(*core, "a@b.c", "p\"w"));
  ASSERT_TRUE(result);
  EXPECT_EQ(json::write(to_json(*result)), R"({"ok":true,"error":null})");
  EXPECT_EQ(held_access(), "access-2");
  EXPECT_EQ(stored_refresh(), "refresh-2");
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.body, R"({"email":"a@b.c","password":"p\"w"})");
  // A sign-in goes out without the token still held from before.
  EXPECT_FALSE(request.header("Authorization"));

  // Without an expiry the new set is stale at once.
  service.on("POST", "/auth/login", Reply::json(200, R"({"accessToken":"access-3","refreshToken":"refresh-3"})"));
  ASSERT_TRUE(run(login(*core, "a@b.c", "pw")));
  // The next command that needs authorisation would refresh first.
  EXPECT_FALSE(is_fresh(*core->tokens->get()));
}

TEST_F(Commands, LoginFailuresChangeNothing) {
  sign_in(std::chrono::hours(1), "held-access");
  // A success status with an incomplete body: without a refresh token the new set is not taken,
  // not even its access token.
  service.on("POST", "/auth/login", Reply::json(200, R"({"accessToken":"a"})"));
  EXPECT_EQ(run(login(*core, "a@b.c", "pw")), rejected("bad response: error decoding response body"));

  // The address is read for the request at hand, so a change takes effect in a core that is
  // already running.
  core->base_url = unreachable_base_url();
  auto offline = run(login(*core, "a@b.c", "pw"));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("network: error sending request for url (" + core->base_url + "/auth/login)"))
      << offline.error();
  EXPECT_EQ(held_access(), "held-access");
  // sign_in() fills the held set alone. An empty store here shows that neither failure wrote to
  // it.
  EXPECT_FALSE(stored_refresh());
}

// The four are an address without a scheme, an empty text, an unknown scheme and a URL without a
// host. The request cannot be built from them, so the page gets a builder error and the log names
// the setting to correct.
TEST_F(Commands, ABaseUrlThatIsNoUrlIsNamedAtTheFailingRequest) {
  for (const std::string base : {"127.0.0.1:8080", "", "htp://example.com", "http://"}) {
    SCOPED_TRACE(base);
    core->base_url = base;
    ::testing::internal::CaptureStderr();
    const auto refused = run(login(*core, "a@b.c", "pw"));
    const auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("network: builder error for url (" + base + "/auth/login)")) << refused.error();
    EXPECT_TRUE(lines.starts_with("[network] " + base + "/auth/login is not a service URL (")) << lines;
    EXPECT_TRUE(lines.ends_with("); KW_BASE_URL gives the service's address\n")) << lines;
    // Exactly one line end, so the start and the end checked above belong to the same line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  }
  // A URL that names an unreachable service is no such fault: its text says enough.
  core->base_url = unreachable_base_url();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(login(*core, "a@b.c", "pw")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Commands, RestoreSession) {
  // Nothing stored: false, and no request.
  EXPECT_EQ(run(restore_session(*core)), false);
  EXPECT_TRUE(service.requests().empty());

  store_refresh("stored-1");
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(restore_session(*core)), true);
  // The new refresh token is saved before the success is announced.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[keyring] refresh token saved\n[auth] session restored from stored refresh token\n");
  // The stored token is the one sent. The reply brings a new one, which replaces it in the store.
  EXPECT_EQ(service.requests().at(0).body, R"({"refreshToken":"stored-1"})");
  EXPECT_EQ(held_access(), "access-2");
  EXPECT_EQ(stored_refresh(), "refresh-2");
}

// 400, 401 and 403 are the service's word on the token, so keeping it would only repeat the
// refusal at later starts. An unreadable reply or a lost connection says nothing about the token,
// so it stays.
TEST_F(Commands, RestoreSessionRejectedOrFailing) {
  // Only a refusal of the token itself gives the stored sign-in up.
  for (std::uint16_t status : {std::uint16_t{400}, std::uint16_t{401}, std::uint16_t{403}}) {
    // Set up anew for each status, since the refusal before it cleared the store.
    store_refresh("stored-1");
    sign_in(std::chrono::hours(1), "held-access");
    service.on("POST", "/auth/refresh", Reply::json(status, R"({"error":"no"})"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(restore_session(*core)), false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("[auth] stored refresh token rejected ({}); clearing\n[keyring] refresh token cleared\n",
                          http::status_text(status)));
    EXPECT_FALSE(stored_refresh());
    EXPECT_EQ(held_access(), "held-access");  // the held set is left as it was
  }

  store_refresh("stored-1");
  // Status 200 with nothing usable in it: an error for the caller, but no reason to forget the
  // sign-in.
  service.on("POST", "/auth/refresh", Reply::json(200, "{}"));
  EXPECT_EQ(run(restore_session(*core)), rejected("bad response: error decoding response body"));
  EXPECT_EQ(stored_refresh(), "stored-1");

  core->base_url = unreachable_base_url();
  auto offline = run(restore_session(*core));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("network: ")) << offline.error();
  EXPECT_EQ(stored_refresh(), "stored-1");
}

TEST_F(Commands, AServerErrorAtStartKeepsTheStoredSignInForTheNextStart) {
  // Every status a service or a proxy answers with: only a refusal gives the stored sign-in up.
  for (const std::uint16_t status : test::failure_statuses()) {
    store_refresh("stored-1");
    service.on("POST", "/auth/refresh", test::failure_reply(status));
    ::testing::internal::CaptureStderr();
    const auto restored = run(restore_session(*core));
    const auto lines = ::testing::internal::GetCapturedStderr();
    if (test::refuses_sign_in(status)) {
      EXPECT_EQ(restored, false) << status;
      EXPECT_EQ(lines, fmt::format("[auth] stored refresh token rejected ({}); clearing\n[keyring] refresh token cleared\n",
                                   http::status_text(status)));
      EXPECT_FALSE(stored_refresh()) << status;
    } else {
      // The error names the method, the path and the status, and the log line repeats the status
      // with the fact that the token was kept.
      EXPECT_EQ(restored, rejected(fmt::format("POST /auth/refresh \u2192 {}", http::status_text(status)))) << status;
      EXPECT_EQ(lines, fmt::format("[auth] restore failed ({}); stored refresh token kept\n", http::status_text(status)));
      EXPECT_EQ(stored_refresh(), "stored-1") << status;
    }
    EXPECT_FALSE(core->tokens->get());
  }
  store_refresh("stored-1");

  // The next start finds the service healthy again and signs in without the password.
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  // A new core on the same credential store plays the next start: nothing is held in memory, only
  // the stored token remains.
  core = core::app_core_new();
  core::attach_app(*core, page);
  EXPECT_EQ(run(restore_session(*core)), true);
  EXPECT_EQ(held_access(), "access-2");
  // The token sent is the one that outlasted the failures above.
  EXPECT_EQ(service.requests().back().body, R"({"refreshToken":"stored-1"})");
}

// Silence can set in at two points, before the reply's head or in the middle of its body, and the
// error tells which. Sign-in and restore get no reply at all, the account read gets a head and
// part of a body.
TEST_F(Commands, AServiceThatAcceptsAndNeverAnswersFailsAtTheBound) {
  using namespace std::chrono_literals;
  use_timeouts(100ms, 100ms);
  store_refresh("stored-1");
  service.on("POST", "/auth/login", Reply::never());
  service.on("POST", "/auth/refresh", Reply::never());
  service.on("GET", "/me", Reply::chunked(200, {R"({"balanceSec)"}, 0ms, false));  // the head, then silence
  // Without a bound these would wait for good: the watchdog fails the test instead.
  const auto watchdog = [] { return std::chrono::steady_clock::now() + 20s; };
  // Starts with the bracket that closes "(" before the URL in the message.
  const std::string no_reply = "): timed out: no reply within 100 ms";

  // The result has two layers: the outer one is empty if the watchdog ended the wait, the inner
  // one is the command's own outcome.
  auto signing_in = run(with_deadline(login(*core, "a@b.c", "pw"), watchdog()));
  ASSERT_TRUE(signing_in) << "the sign-in is still waiting";
  EXPECT_EQ(*signing_in, rejected("network: error sending request for url (" + service.base_url() + "/auth/login" + no_reply));

  auto restoring = run(with_deadline(restore_session(*core), watchdog()));
  ASSERT_TRUE(restoring) << "the restore is still waiting";
  EXPECT_EQ(*restoring, rejected("network: error sending request for url (" + service.base_url() + "/auth/refresh" + no_reply));
  // A timeout is no refusal of the token, so it stays stored.
  EXPECT_EQ(stored_refresh(), "stored-1");

  sign_in();
  auto account = run(with_deadline(me(*core), watchdog()));
  ASSERT_TRUE(account) << "the account is still waiting";
  // "reading response body" and not "sending request": the head had arrived, so the request itself
  // had worked.
  EXPECT_EQ(*account, rejected("network: error reading response body: timed out: the reply was not complete within 100 ms"));
  EXPECT_TRUE(page->events().empty());
}

// A body trickled a byte at a time never falls silent for long, yet every command that
// reads its reply whole gives it up at the bound from its request.
TEST_F(Commands, RepliesTrickledPastTheBoundAreGivenUp) {
  using namespace std::chrono_literals;
  // 150 ms is the bound for a whole reply. At one byte every 15 ms about ten bytes arrive in that
  // time, while the refusal of the profile save, 30 bytes long, would need some 450 ms.
  use_timeouts(150ms, 1s);
  const auto trickled = [](std::uint16_t status, std::string_view body) {
    std::vector<std::string> bytes;
    // One chunk for each byte, so there is steady progress. A bound on silence alone would not end
    // these replies.
    for (const char byte : body) bytes.emplace_back(1, byte);
    return Reply::chunked(status, std::move(bytes), 15ms);
  };
  // Brings the commands' different value types down to one text, so a single table can hold them
  // all.
  const auto text_of = [](const auto& result) -> std::string { return result ? "resolved" : result.error(); };
  const std::string given_up = "network: error reading response body: timed out: the reply was not complete within 150 ms";
  struct Case {
    const char* name;
    std::string method, path;
    Reply reply;
    // Called only after the case's reply has been scripted; the lambda refers to the fixture and
    // copies nothing.
    std::function<std::string()> call;
    std::string result;  // "resolved", or the error
  } cases[] = {
      {"sign-in", "POST", "/auth/login", trickled(200, test::auth_body("a", "r")),
       [&] { return text_of(run(login(*core, "a@b.c", "pw"))); }, given_up},
      {"restore", "POST", "/auth/refresh", trickled(200, test::auth_body("a", "r")),
       [&] { return text_of(run(restore_session(*core))); }, given_up},
      {"account", "GET", "/me", trickled(200, R"({"email":"a@b.c","balanceSeconds":42})"),
       [&] { return text_of(run(me(*core))); }, given_up},
      {"profile", "GET", "/me/profile", trickled(200, R"({"stack":"a long stack of tools"})"),
       [&] { return text_of(run(get_profile(*core))); }, given_up},
      {"directions", "GET", "/me/directions", trickled(200, R"([{"key":"backend","name":"Backend"}])"),
       [&] { return text_of(run(list_directions(*core))); }, given_up},
      {"diagram", "POST", "/diagram/render", trickled(200, "<svg><g><text>slow</text></g></svg>"),
       [&] { return text_of(run(render_diagram(*core, "graph TD", "dark"))); }, given_up},
      // The failure's own text is not waited for: the fallback is given.
      {"profile save refused", "PUT", "/me/profile", trickled(422, R"({"error":"a trickled refusal"})"),
       [&] { return text_of(run(save_profile(*core, ProfileDto{}))); },
       fmt::format("Couldn\u2019t save profile ({}).", http::status_text(422))},
  };
  store_refresh("stored-1");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    service.on(c.method, c.path, c.reply);
    EXPECT_EQ(c.call(), c.result);
  }
  // The restore was given up as well, and it left the stored token alone.
  EXPECT_EQ(stored_refresh(), "stored-1");
}

// The page gets one general text for these failures, while the log names the field or the place at
// fault. The log must do so without quoting the reply, which can hold tokens.
TEST_F(Commands, UnreadableRepliesAreNamedInTheLog) {
  using Call = std::function<std::expected<std::string, std::string>()>;
  // Unlike the text_of above it keeps success and error apart, so the outcome can be compared with
  // rejected().
  const auto text_of = [](const auto& result) -> std::expected<std::string, std::string> {
    if (!result) return std::unexpected(result.error());
    return "resolved";
  };
  const Call sign_in_call = [&] { return text_of(run(login(*core, "a@b.c", "pw"))); };
  const Call restore_call = [&] { return text_of(run(restore_session(*core))); };
  const Call me_call = [&] { return text_of(run(me(*core))); };
  const Call profile_call = [&] { return text_of(run(get_profile(*core))); };
  struct Case {
    const char* name;
    std::string method, path, body;
    Call call;
    std::string line;  // whole, or its start when it ends in "…"
  } cases[] = {
      {"sign-in without refresh token", "POST", "/auth/login", R"({"accessToken":"SECRET-A"})", sign_in_call,
       "[auth] sign-in reply unreadable: missing field `refreshToken`"},
      {"sign-in not UTF-8", "POST", "/auth/login", "{\"accessToken\":\"SECRET-\xFF\",\"refreshToken\":\"SECRET-R\"}",
       sign_in_call, "[auth] sign-in reply unreadable: parse error at line 1, column 24: syntax error while parsing "
                     "value - invalid string: ill-formed UTF-8 byte"},
      {"restore with expiry of the wrong kind", "POST", "/auth/refresh",
       R"({"accessToken":"SECRET-A","refreshToken":"SECRET-R","expiresAt":7})", restore_call,
       "[auth] refresh reply unreadable: invalid type: number, expected a string for `expiresAt`"},
      {"account without balance", "GET", "/me", R"({"email":"a@b.c"})", me_call,
       "[account] GET /me reply unreadable: missing field `balanceSeconds`"},
      {"profile with a key twice", "GET", "/me/profile", R"({"stack":"go","stack":"rust"})", profile_call,
       "[account] GET /me/profile reply unreadable: duplicate field `stack`"},
      // Read on a worker of the runtime, whose stack it once overflowed.
      {"account nested 100,000 deep", "GET", "/me", test::nested_under_unknown_key(100'000, R"("balanceSeconds":1)"),
       me_call, "[account] GET /me reply unreadable: nesting deeper than 256 levels"},
  };
  store_refresh("stored-1");
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.on(c.method, c.path, Reply::json(200, c.body));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(), rejected("bad response: error decoding response body"));
    // The comparison covers the whole output, so a quoted token or a second line would fail it. In
    // the UTF-8 case, column 24 is the bad byte itself: 16 characters up to the opening quote of
    // the value, 7 for "SECRET-", then the byte.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line + "\n");
  }
  EXPECT_TRUE(page->events().empty());
}

// The expiry is given to the page in milliseconds since 1970. 03:00 at +03:00 and 00:00Z are the
// same moment, so both become 1735689600000. A null, empty or unreadable expiry becomes 0 and does
// not fail the call. A missing or empty e-mail sends no account event, but a single space is
// passed on.
TEST_F(Commands, MeEmitsPassThenAccountAndReturnsTheBalance) {
  struct Case {
    std::string body;
    Events events;
  } cases[] = {
      {R"({"email":"a@b.c","balanceSeconds":42,"passExpiresAt":"2025-01-01T03:00:00+03:00"})",
       {{"pass", "1735689600000"}, {"account", "\"a@b.c\""}}},
      {R"({"balanceSeconds":42,"passExpiresAt":"2025-01-01T00:00:00Z"})", {{"pass", "1735689600000"}}},
      {R"({"email":"","balanceSeconds":42,"passExpiresAt":null})", {{"pass", "0"}}},
      {R"({"email":" ","balanceSeconds":42,"passExpiresAt":""})", {{"pass", "0"}, {"account", "\" \""}}},
      {R"({"email":"x","balanceSeconds":42,"passExpiresAt":"soon"})", {{"pass", "0"}, {"account", "\"x\""}}},
  };
  sign_in();
  for (const auto& c : cases) {
    page->clear();
    service.on("GET", "/me", Reply::json(200, c.body));
    EXPECT_EQ(run(me(*core)), 42);
    // Compared as a list, so the order counts: pass comes before account.
    EXPECT_EQ(page->events(), c.events) << c.body;
  }
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_FALSE(request.header("X-Device-Id"));
  // A GET has no body, so no content type is sent.
  EXPECT_FALSE(request.header("Content-Type"));
}

// Success is the 2xx range: 299 is read like 200, while 300 is already an error. The balance has
// to be a whole number as written, so 60.0 is refused. For a failing status the error is built
// from the status, and the body's own text is not used.
TEST_F(Commands, MeFailures) {
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::json(401, R"({"error":"x"})"), "GET /me \u2192 401 Unauthorized"},
      {Reply::json(418, ""), "GET /me \u2192 418 I'm a teapot"},
      {Reply::json(599, ""), "GET /me \u2192 599 <unknown status code>"},
      {Reply::json(300, ""), "GET /me \u2192 300 Multiple Choices"},
      {Reply::empty(204), "bad response: error decoding response body"},
      {Reply::json(200, R"({"email":"a"})"), "bad response: error decoding response body"},
      {Reply::json(200, R"({"balanceSeconds":60.0})"), "bad response: error decoding response body"},
  };
  sign_in();
  for (auto& c : cases) {
    service.on("GET", "/me", c.reply);
    // A status without a standard name, such as 599, is still reported by its number.
    EXPECT_EQ(run(me(*core)), rejected(c.error));
  }
  EXPECT_TRUE(page->events().empty());
  // Even the 401 leaves the held set in place: a failed read does not sign the user out.
  EXPECT_EQ(held_access(), "access-1");

  service.on("GET", "/me", Reply::json(299, R"({"balanceSeconds":7})"));
  EXPECT_EQ(run(me(*core)), 7);

  // The reply promises 50 bytes and ends after 13. This counts as a bad response, unlike a body
  // that runs out of time, which is reported as a network error.
  service.on("GET", "/me", Reply::truncated(200, R"({"balanceSec)", 50));
  auto truncated = run(me(*core));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("bad response: error reading response body: ")) << truncated.error();
}

// The held set is looked up before a request is made, so the service sees none and the page is
// told nothing.
TEST_F(Commands, AuthorisedCommandsWhileSignedOutSendNothing) {
  EXPECT_EQ(run(me(*core)), rejected("not signed in"));
  EXPECT_EQ(run(get_profile(*core)), rejected("not signed in"));
  EXPECT_EQ(run(save_profile(*core, ProfileDto{})), rejected("not signed in"));
  EXPECT_EQ(run(list_directions(*core)), rejected("not signed in"));
  EXPECT_EQ(run(render_diagram(*core, "graph TD", "dark")), rejected("not signed in"));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(page->events().empty());
}

// A line feed would end the header early and turn the rest of the token into a header of its own.
// The request is refused while it is being built, so no connection is opened, and the error does
// not repeat the token.
TEST_F(Commands, AccessTokenWithALineFeedIsNeverSent) {
  sign_in(std::chrono::hours(1), "access\nX-Injected: 1");
  auto result = run(me(*core));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("network: builder error for url (")) << result.error();
  EXPECT_EQ(result.error().find("Injected"), std::string::npos);
  EXPECT_EQ(service.connections_accepted(), 0u);
}

// The page gets all four fields whatever the service leaves out. A text that is null or missing
// becomes "". The list is stricter: a missing one becomes [], but null makes the whole reply
// unreadable.
TEST_F(Commands, GetProfileFillsEveryText) {
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {Reply::json(200, R"({"directions":["backend"],"stack":null})"),
       R"({"directions":["backend"],"stack":"","codeLanguage":"","answerStyle":""})"},
      {Reply::json(200, "{}"), R"({"directions":[],"stack":"","codeLanguage":"","answerStyle":""})"},
      {Reply::json(200, R"({"directions":["a","b"],"stack":"go","codeLanguage":"rust","answerStyle":"brief"})"),
       R"({"directions":["a","b"],"stack":"go","codeLanguage":"rust","answerStyle":"brief"})"},
      {Reply::json(200, R"({"directions":null})"), rejected("bad response: error decoding response body")},
      {Reply::json(403, "{}"), rejected("GET /me/profile \u2192 403 Forbidden")},
  };
  sign_in();
  for (auto& c : cases) {
    service.on("GET", "/me/profile", c.reply);
    auto result = run(get_profile(*core));
    // Compared as text, which also shows that the fields stay in a fixed order.
    EXPECT_EQ(as_json_text(result), c.result);
  }
}

// A 2xx status is enough for success and the body is not looked at, so "not read" does no harm.
// For a refusal the service's error text is shown as it is; without one, a fallback with the
// status takes its place.
TEST_F(Commands, SaveProfile) {
  // The spaces around "go" and the empty text are there to show below that the profile is sent as
  // entered, neither trimmed nor shortened.
  const ProfileDto profile{{"backend", "ml"}, "  go  ", "", "brief"};
  struct Case {
    Reply reply;
    std::expected<std::nullptr_t, std::string> result;
  } cases[] = {
      {Reply::empty(204), nullptr},
      {Reply::json(200, "not read"), nullptr},
      {Reply::json(422, R"({"error":"Stack is too long."})"), rejected("Stack is too long.")},
      {Reply::text(500, "<html>down</html>", "text/html"), rejected("Couldn\u2019t save profile (500 Internal Server Error).")},
      {Reply::json(400, R"({"message":"x"})"), rejected("Couldn\u2019t save profile (400 Bad Request).")},
  };
  sign_in();
  for (auto& c : cases) {
    service.on("PUT", "/me/profile", c.reply);
    EXPECT_EQ(run(save_profile(*core, profile)), c.result);
  }
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.body, R"({"directions":["backend","ml"],"stack":"  go  ","codeLanguage":"","answerStyle":"brief"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
}

// The order of the list is kept and unknown keys such as icon are dropped. One entry without a
// name makes the whole list unreadable, so the page does not get a shortened one.
TEST_F(Commands, ListDirections) {
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {Reply::json(200, "[]"), "[]"},
      {Reply::json(200, R"([{"key":"ml","name":"Machine learning","icon":"x"},{"name":"Backend","key":"be"}])"),
       R"([{"key":"ml","name":"Machine learning"},{"key":"be","name":"Backend"}])"},
      {Reply::json(200, R"([{"key":"ml"}])"), rejected("bad response: error decoding response body")},
      {Reply::json(500, "[]"), rejected("GET /me/directions \u2192 500 Internal Server Error")},
  };
  sign_in();
  for (auto& c : cases) {
    service.on("GET", "/me/directions", c.reply);
    auto result = run(list_directions(*core));
    EXPECT_EQ(as_json_text(result), c.result);
  }
}

// The picture is read as UTF-8 whatever charset the reply names. The byte FF cannot occur in UTF-8
// and C3 lacks the byte that should follow it, so both become U+FFFD instead of failing the call.
// An empty picture is a valid result.
TEST_F(Commands, RenderDiagram) {
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {Reply::text(200, "<svg>\xFF\xC3</svg>", "image/svg+xml; charset=latin1"), "<svg>\uFFFD\uFFFD</svg>"},
      {Reply::empty(200), ""},
      {Reply::json(400, R"({"error":"syntax"})"), rejected("render failed (400 Bad Request)")},
  };
  sign_in();
  for (auto& c : cases) {
    service.on("POST", "/diagram/render", c.reply);
    EXPECT_EQ(run(render_diagram(*core, "graph TD\n  A-->B", "dark")), c.result);
  }
  const auto request = service.requests().at(0);
  // The line break in the source is escaped, so the diagram arrives as one JSON string.
  EXPECT_EQ(request.body, R"({"source":"graph TD\n  A-->B","theme":"dark"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
}

// Signing out succeeds for the user even when the service answers 500: the held set and the stored
// token go in either case.
TEST_F(Commands, LogoutSignedIn) {
  sign_in();
  store_refresh("refresh-1");
  service.on("POST", "/auth/logout", Reply::json(500, "{}"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(logout(*core)), nullptr);
  const auto lines = ::testing::internal::GetCapturedStderr();
  // The running session is ended before the tokens are given up.
  EXPECT_TRUE(lines.starts_with("[session] stop:")) << lines;  // the session is settled first
  EXPECT_TRUE(lines.ends_with("[keyring] refresh token cleared\n")) << lines;
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.target, "/auth/logout");
  EXPECT_EQ(request.body, R"({"refreshToken":"refresh-1"})");
  // The refresh token in the body says who signs out, so no access token is sent.
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_FALSE(core->tokens->get());
  EXPECT_FALSE(stored_refresh());

  // Signed out now: a second call sends nothing, still tries the store, and resolves.
  const int calls = keyring->calls();
  EXPECT_EQ(run(logout(*core)), nullptr);
  EXPECT_EQ(service.requests().size(), 1u);
  // The store is tried again even when nobody is signed in, so a token left behind by an earlier
  // failure still gets removed.
  EXPECT_GT(keyring->calls(), calls);
}

TEST_F(Commands, LogoutWithTheServiceUnreachable) {
  sign_in();
  store_refresh("refresh-1");
  core->base_url = unreachable_base_url();
  // The service cannot be told, and the command neither reports that nor keeps the tokens because
  // of it.
  EXPECT_EQ(run(logout(*core)), nullptr);
  EXPECT_FALSE(core->tokens->get());
  EXPECT_FALSE(stored_refresh());
}

TEST_F(Commands, LogoutWaitsForARefreshInFlight) {
  // Without the wait, the refresh would store new tokens after sign-out and the next
  // start would sign the user in again.
  auto gate = std::make_shared<test::Gate>();
  // The gate holds the reply back, so the refresh stays under way until the test opens it.
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")).after(gate));
  service.on("GET", "/me", Reply::json(200, R"({"balanceSeconds":1})"));
  service.on("POST", "/auth/logout", Reply::empty(204));
  // A lifetime of 0 makes the held set stale at once, which forces me() to refresh before it reads
  // the account.
  sign_in(std::chrono::seconds(0));
  store_refresh("refresh-1");

  // Both commands run on the runtime while the test looks on, so futures are used here instead of
  // run, which waits for the end.
  auto account = asio::co_spawn(runtime().executor(), me(*core), asio::use_future);
  // The refresh must have begun before the sign-out starts; in the other order there would be
  // nothing to wait for.
  ASSERT_TRUE(service.wait_for("POST", "/auth/refresh", 1));
  auto signing_out = asio::co_spawn(runtime().executor(), logout(*core), asio::use_future);
  // Gives a sign-out that does not wait the time to send its request. On a slow machine this can
  // miss such a fault, but it cannot fail a sign-out that waits properly.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(service.count("POST", "/auth/logout"), 0u);
  gate->open();
  // The account read was started first and still completes with its balance, although the sign-out
  // is queued behind its refresh.
  EXPECT_EQ(account.get(), 1);
  EXPECT_EQ(signing_out.get(), nullptr);

  EXPECT_FALSE(core->tokens->get());
  EXPECT_FALSE(stored_refresh());
  const auto requests = service.requests();
  // Found by path, because the order of the sign-out and the account request is not what is tested
  // here.
  const auto signed_out = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/auth/logout"; });
  ASSERT_NE(signed_out, requests.end());
  EXPECT_EQ(signed_out->body, R"({"refreshToken":"refresh-2"})");  // the refreshed token is the one signed out
}

// Takes the tokens through the paths that write to the log: sign-in, refresh, restore, a save that
// fails, a refused refresh and sign-out. The made-up secrets share the word SECRET, so one search
// at the end covers the lot.
TEST_F(Commands, NoSecretInAnyDiagnosticLine) {
  // The expiry lies in the past, so the account read that follows has to refresh.
  service.on("POST", "/auth/login", Reply::json(200, test::auth_body("SECRET-A1", "SECRET-R1", "2000-01-01T00:00:00Z")));
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("SECRET-A2", "SECRET-R2")));
  service.on("GET", "/me", Reply::json(200, R"({"balanceSeconds":1})"));
  service.on("POST", "/auth/logout", Reply::empty(204));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(login(*core, "a@b.c", "SECRET-PASSWORD")));
  ASSERT_TRUE(run(me(*core)));  // refreshes the stale token
  ASSERT_TRUE(run(restore_session(*core)));
  // The restore below still succeeds, but its save fails, which brings the store's error lines
  // into the captured text.
  keyring->fail(platform::fake::MemoryCredentialBackend::Step::write, "denied");
  ASSERT_TRUE(run(restore_session(*core)));
  service.on("POST", "/auth/refresh", Reply::json(401, "{}"));
  // Another stale set, this time with a service that refuses the refresh, so me() fails.
  sign_in(std::chrono::seconds(0), "SECRET-A3", "SECRET-R3");
  ASSERT_FALSE(run(me(*core)));
  ASSERT_TRUE(run(logout(*core)));
  const auto lines = ::testing::internal::GetCapturedStderr();
  // Shows that the capture really holds the lines in question; searching an empty text for secrets
  // would prove nothing.
  EXPECT_NE(lines.find("[auth] access token refreshed"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("SECRET"), std::string::npos) << lines;
}

// A store that cannot keep the refresh token leaves the run signed in, and the page is told
// once, whichever sign-in, restore or refresh met it and however often.
TEST_F(Commands, ASignInTheStoreCannotKeepIsToldOnce) {
  using Step = platform::fake::MemoryCredentialBackend::Step;
  // Again an expiry in the past, so one sign-in leads to two saves: its own, and that of the
  // refresh in me().
  service.on("POST", "/auth/login", Reply::json(200, test::auth_body("access-2", "refresh-2", "2000-01-01T00:00:00Z")));
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-3", "refresh-3")));
  service.on("GET", "/me", Reply::json(200, R"({"balanceSeconds":1})"));
  const std::vector<std::string> told = {"sign-in-not-kept"};
  // The store can fail when it is opened or when it is written to, and both must end in the same
  // notice.
  for (const auto step : {Step::open, Step::write}) {
    keyring = std::make_shared<platform::fake::MemoryCredentialBackend>();
    // The core stays the same in both rounds and only the store is new, yet the second round
    // expects the notice again: it is due once for each store.
    core::use_credential_backend(keyring);
    keyring->fail(step, "no answer");
    page->clear();
    const auto signed_in = run(login(*core, "a@b.c", "pw"));
    // The sign-in counts as successful although it could not be kept; it lasts as long as this
    // run.
    ASSERT_TRUE(signed_in && signed_in->ok);
    EXPECT_EQ(held_access(), "access-2");
    EXPECT_EQ(page->names(), told);
    ASSERT_TRUE(run(me(*core)));  // refreshes the stale token: another save that fails
    EXPECT_EQ(held_access(), "access-3");
    const auto again = run(login(*core, "a@b.c", "pw"));
    ASSERT_TRUE(again && again->ok);
    // "pass" comes from the account read. Neither the refresh nor the second sign-in, whose saves
    // failed too, added another notice.
    EXPECT_EQ(page->names(), (std::vector<std::string>{"sign-in-not-kept", "pass"}));
  }
}

// Whatever goes wrong with an account read, the page's call is rejected and nothing is told
// as if it had been read: no empty profile, no balance of 0, no empty list of directions.
TEST_F(Commands, AnAccountReadThatFailsIsNeverAnswered) {
  using namespace std::chrono_literals;
  // Two of the faults fall silent, and without short bounds their three reads each would hold up
  // the test.
  use_timeouts(200ms, 200ms);
  // One reply is served to three different reads, so the bodies hold fields of several: "wrong
  // kinds", for example, has a wrong kind for the profile, for the balance and, being no list, for
  // the directions.
  const std::vector<std::pair<const char*, Reply>> faults = {
      {"500", Reply::json(500, R"({"error":"x"})")},
      {"502", Reply::text(502, "<html>bad gateway</html>", "text/html")},
      {"503", Reply::empty(503)},
      {"429", Reply::json(429, "{}")},
      {"401", Reply::json(401, "{}")},
      {"404", Reply::empty(404)},
      {"closed before the status", Reply::close()},
      {"truncated", Reply::truncated(200, R"({"directions":["a")", 100)},
      {"not JSON", Reply::text(200, "<html>ok</html>", "text/html")},
      {"empty 200", Reply::empty(200)},
      {"204", Reply::empty(204)},
      {"null", Reply::json(200, "null")},
      {"a number", Reply::json(200, "7")},
      {"wrong kinds", Reply::json(200, R"({"directions":"a","stack":1,"balanceSeconds":"1","key":2})")},
      {"bad UTF-8", Reply::json(200, "{\"stack\":\"\xFF\",\"balanceSeconds\":1}")},
      {"a key twice", Reply::json(200, R"({"stack":"a","stack":"b","balanceSeconds":1,"balanceSeconds":2})")},
      {"headers, then nothing", Reply::chunked(200, {"{"}, 0ms, false)},
      {"no reply", Reply::never()},
  };
  // Once is enough: no fault in the table takes the held set away, which the last line confirms.
  sign_in();
  for (const auto& [name, reply] : faults) {
    SCOPED_TRACE(name);
    // The same fault on all three paths, so the reads below meet it one after the other.
    for (const char* path : {"/me", "/me/profile", "/me/directions"}) service.on("GET", path, reply);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run(me(*core)));
    EXPECT_FALSE(run(get_profile(*core)));
    EXPECT_FALSE(run(list_directions(*core)));
    (void)::testing::internal::GetCapturedStderr();
  }
  // Checked after the whole table: not one fault led to a pass or account event with a made-up
  // value.
  EXPECT_TRUE(page->events().empty());
  // Still signed in, so the reads failed because of the replies and not for want of a token.
  EXPECT_EQ(held_access(), "access-1");
}
