// The stand-in service with the real client against it: the commands of the service client,
// answers, explanations, solving and a listening session over a relay that drops walk through
// without a fault reported; sign-in refusals, token expiry and session takeover answer as the
// service would; and requests the client must never send are each reported in one line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <thread>

#include "../core/answer_fixture.hpp"
#include "content.hpp"
#include "audio/capture.hpp"
#include "core/answers.hpp"
#include "core/displays.hpp"
#include "core/http/client.hpp"
#include "core/screens.hpp"
#include "core/service_commands.hpp"
#include "core/session.hpp"
#include "core/solve.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/fake/scripted_screen.hpp"
#include "relay/relay.hpp"
#include "stand_in.hpp"

using namespace kw;
using namespace std::chrono_literals;

namespace {

// What the stand-in printed. Its print function holds this too: a relay connection that the
// service closes after the test has ended may still print its last line.
struct Printed {
  // Held by the print function while it appends, by `printed()` while it copies and by the fault
  // table test while it clears, as lines can arrive from a thread other than the test's.
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The returned function owns a share of the record, so `lines` stays alive as long as something
// still prints into it. The line arrives as a view and is stored as a copy of its own.
stand_in::Print print_into(std::shared_ptr<Printed> printed) {
  return [printed = std::move(printed)](std::string_view line) {
    std::lock_guard lock(printed->mutex);
    printed->lines.emplace_back(line);
  };
}

class StandIn : public test::AnswerTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();  // signed out: the stand-in issues the tokens
    stand_in->install(service);
  }

  void start(stand_in::Options options) {
    stand_in = std::make_unique<stand_in::StandIn>(std::move(options), print_into(printed_lines));
    stand_in->install(service);
  }

  // Copies the matching lines out under the lock, so the caller can compare them while printing
  // goes on. The default prefix picks the reports of wrong requests, so an empty result means that
  // no fault has been reported up to now.
  std::vector<std::string> printed(std::string_view prefix = "[stand-in] wrong") {
    std::lock_guard lock(printed_lines->mutex);
    std::vector<std::string> out;
    for (const auto& l : printed_lines->lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  // An ASSERT in a helper returns from the helper alone: if sign-in fails, the test is marked as
  // failed but its body still runs on.
  void sign_in_as_demo() {
    const auto result = test::run(core::login(*core, std::string(stand_in::demo_email), std::string(stand_in::demo_password)));
    ASSERT_TRUE(result && result->ok) << (result ? result->error.value_or("") : result.error());
  }

  // The texts of every `name` event, joined.
  std::string streamed(std::string_view name) const {
    // Each payload is a JSON text and is decoded before it is added, so the payloads "ab" and "c"
    // give abc. Events count from the last `page->clear()`, which a second run in the same test
    // needs to start from nothing.
    std::string out;
    for (const auto& e : page->events())
      if (e.name == name) out += json::parse(e.payload)->get<std::string>();
    return out;
  }

  // A status of 0 means that no response came at all, so it matches none of the HTTP statuses the
  // tests expect.
  struct Raw {
    std::uint16_t status = 0;
    std::string body;
  };
  // A request as the client's HTTP layer sends it, with exactly these headers.
  Raw send(std::string method, std::string path, std::vector<core::http::Header> headers,
           std::optional<std::string> body = std::nullopt) {
    // This client is separate from the core and knows nothing of its tokens: a stale token goes
    // out as given, without the refresh that the core would do first.
    auto client = core::http::Client::create({.user_agent = "kestrowl"});
    core::http::Request request{std::move(method), service.base_url() + path, std::move(headers), std::move(body)};
    // Client and request are parameters rather than captures because a coroutine keeps its
    // parameters in its own frame, while captures stay in the lambda object, which may be gone
    // when the coroutine resumes.
    return test::run([](std::shared_ptr<core::http::Client> c, core::http::Request r) -> Task<Raw> {
      auto response = co_await c->send(std::move(r));
      if (!response) co_return Raw{};
      auto text = co_await response->read_all();
      co_return Raw{response->status(), text.value_or("")};
    }(client, std::move(request)));
  }

  // Needs a signed-in core, as the stored tokens are dereferenced unchecked. The result is a copy,
  // so it keeps the old token after the core refreshes.
  std::string access_token() const { return core->tokens->get()->access; }

  // Must stay declared before `stand_in`: members are initialised in order of declaration, and the
  // initialiser of `stand_in` passes this pointer on.
  std::shared_ptr<Printed> printed_lines = std::make_shared<Printed>();
  std::unique_ptr<stand_in::StandIn> stand_in =
      std::make_unique<stand_in::StandIn>(stand_in::Options{.pace = 0ms}, print_into(printed_lines));
};

const core::http::Header json_type{"Content-Type", "application/json"};

// Gives success a text of its own, so a call that should have failed shows up as a plain mismatch
// in EXPECT_EQ.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(no error)") : result.error();
}

// Compares profiles as JSON text; a failed call yields its error text instead, which the failing
// comparison then prints.
std::string profile_json(const std::expected<core::ProfileDto, std::string>& profile) {
  return profile ? json::write(core::to_json(*profile)) : profile.error();
}

}  // namespace

TEST_F(StandIn, TheServiceCommandsOfTheClientWalkThroughWithoutAFault) {
  sign_in_as_demo();
  // A failed call becomes -1, which cannot equal the expected 10800.
  EXPECT_EQ(test::run(core::me(*core)).value_or(-1), 3 * 3600);
  EXPECT_TRUE(wait_for(R"(account "demo@kestrowl.test")"));
  EXPECT_EQ(profile_json(test::run(core::get_profile(*core))), R"({"directions":[],"stack":"","codeLanguage":"","answerStyle":""})");
  const core::ProfileDto profile{{"backend", "algorithms"}, "C++, Postgres", "C++", "short"};
  EXPECT_TRUE(test::run(core::save_profile(*core, profile)));
  EXPECT_EQ(profile_json(test::run(core::get_profile(*core))), json::write(core::to_json(profile)));
  EXPECT_EQ(test::run(core::list_directions(*core)).value_or(std::vector<core::DirectionInfo>{}).size(), 5u);
  // The label of A is given twice, and that of B contains markup. The checks below want B's label
  // escaped as text and no raw tag anywhere in the picture.
  const auto svg = test::run(core::render_diagram(*core, "flowchart LR\n  A[Sort] --> B[<b>Walk</b>] --> A[Sort]", "dark"));
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with("<svg ")) << *svg;
  EXPECT_NE(svg->find(">Sort</text>"), std::string::npos) << *svg;
  EXPECT_NE(svg->find(">&lt;b&gt;Walk&lt;/b&gt;</text>"), std::string::npos) << *svg;
  EXPECT_EQ(svg->find("<b>"), std::string::npos) << *svg;
  EXPECT_TRUE(test::run(core::logout(*core)));
  EXPECT_EQ(error_of(test::run(core::me(*core))), "not signed in");
  EXPECT_EQ(printed(), std::vector<std::string>{});
  EXPECT_EQ(printed("[stand-in] sign"), (std::vector<std::string>{"[stand-in] signed out"}));
}

TEST_F(StandIn, AnswersExplanationsAndSolvesStreamTheirMarkdown) {
  sign_in_as_demo();
  hear("How would you find two numbers that add up to a target?");
  core::request_answer(*core);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(streamed("answer-heard"), "How would you find two numbers that add up to a target?");
  EXPECT_EQ(streamed("answer-token"), stand_in::answer_markdown());

  // The selection has blanks around it, while the expected explanation is the one for the bare
  // words.
  core::explain_selection(*core, "  sorted copy ", stand_in::answer_markdown());
  ASSERT_TRUE(wait_for(R"(explain-done "")"));
  EXPECT_EQ(streamed("explain-token"), stand_in::explanation_markdown("sorted copy"));

  auto display = std::make_shared<platform::fake::ScriptedScreen>();
  // The monitor is larger than the pictures the service reports: 1920×1080 scaled by 5/6 is
  // 1600×900, the size expected below.
  display->set_monitors({{0, 0, 1920, 1080, true}});
  display->set_pixels(platform::fake::changing_pattern);
  core::use_display_source(display);
  // Without this the answer streamed above would be joined to the solution, and the wait for
  // exactly one event after the screenshot could not succeed.
  page->clear();
  core::add_screenshot(*core, 1);
  ASSERT_TRUE(eventually([&] { return page->names().size() == 1; }));
  core::solve_screenshot(*core, 1, "fix");
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  // The display source is set outside the fixture, so it is put back here for whatever runs next
  // in this process.
  core::use_display_source(nullptr);
  const auto solved = streamed("answer-token");
  EXPECT_TRUE(solved.starts_with("## 2 screens received\n\nMode: `fix`.")) << solved;
  EXPECT_NE(solved.find("- screen 2: 1600×900 pixels"), std::string::npos) << solved;

  EXPECT_EQ(printed(), std::vector<std::string>{});
  EXPECT_EQ(printed("[stand-in] solving"), (std::vector<std::string>{"[stand-in] solving 2 screens: 1600×900, 1600×900"}));
}

TEST_F(StandIn, SignInIsRefusedAsTheServiceRefusesIt) {
  struct Case {
    std::string email, password, error;
  } const cases[] = {
      {"demo@kestrowl.test", "wrong", "#auth-wrong"},
      {"nobody@kestrowl.test", "kestrowl-demo", "#auth-wrong"},
      {"unconfirmed@kestrowl.test", "kestrowl-demo", "#auth-unconfirmed"},
      {"throttled@kestrowl.test", "kestrowl-demo", "#auth-throttled"},
      {"", "", "Enter your e-mail and password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    const auto result = test::run(core::login(*core, c.email, c.password));
    // A refusal is still a completed call: the outer result holds a value, and `ok` and `error`
    // inside it carry the refusal.
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error, c.error);
  }
  // The address is matched without regard to case, and the refusals before it do not block this
  // account.
  EXPECT_EQ(test::run(core::login(*core, "DEMO@kestrowl.test", "kestrowl-demo")).value_or(core::LoginResult{}).ok, true);
  EXPECT_EQ(printed(), std::vector<std::string>{});
}

TEST_F(StandIn, AccessTokensExpireSoThatTheClientRefreshesThem) {
  // The client refreshes 45 s before a token's end, so a token that lives 1 s is due for a refresh
  // as soon as it is issued.
  start({.token_lifetime = 1s, .pace = 0ms});
  sign_in_as_demo();
  const auto first = access_token();
  ASSERT_TRUE(test::run(core::me(*core)));  // stale at once for the client: refreshed first
  const auto second = access_token();
  EXPECT_NE(first, second);
  EXPECT_EQ(printed(), std::vector<std::string>{});

  std::this_thread::sleep_for(1100ms);  // past the token's end
  EXPECT_EQ(send("GET", "/me", {{"Authorization", "Bearer " + second}}).status, 401);
  EXPECT_EQ(send("POST", "/auth/refresh", {json_type}, R"({"refreshToken":"rt-never-issued"})").status, 401);
  // `send()` does not update the client's store, so both requests carry the same refresh token:
  // the first use is accepted with 200 and replaces it, the second is refused with 401.
  const auto reused = send("POST", "/auth/refresh", {json_type},
                           json::write(json::Json{{"refreshToken", *stored_refresh()}}));
  EXPECT_EQ(reused.status, 200);
  const auto used_again = send("POST", "/auth/refresh", {json_type},
                               json::write(json::Json{{"refreshToken", *stored_refresh()}}));
  EXPECT_EQ(used_again.status, 401);
  // Only two of the three refusals are reported: the token that was never issued gets its 401
  // without a line.
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "[stand-in] wrong request: GET /me: an access token that has expired (the client refreshes "
                           "45 s before the end)",
                           "[stand-in] wrong request: POST /auth/refresh: a refresh token that an earlier refresh replaced",
                       }));
}

TEST_F(StandIn, ASecondDeviceGetsActiveElsewhereUntilItTakesTheSessionOver) {
  sign_in_as_demo();
  const core::http::Header bearer{"Authorization", "Bearer " + access_token()};
  const auto start = [&](std::string device, bool takeover) {
    std::vector<core::http::Header> headers{bearer, {"X-Device-Id", device}, {"X-Device-Name", "box"}};
    if (takeover) headers.push_back({"X-Session-Takeover", "1"});
    return send("POST", "/session/start", headers);
  };
  const auto first = start("device-a", false);
  ASSERT_EQ(first.status, 200);
  const auto session_a = json::parse(first.body)->at("sessionId").get<std::string>();
  EXPECT_EQ(json::parse(first.body)->at("heartbeatIntervalSeconds"), 10);
  EXPECT_EQ(start("device-b", false).status, 409);
  ASSERT_EQ(start("device-b", true).status, 200);

  // The device that lost the session still gets a 200; the body tells it that the session is no
  // longer active and why. Its stop afterwards is accepted with 204 as well.
  const auto beat = send("POST", "/session/heartbeat", {bearer, {"X-Device-Id", "device-a"}, json_type},
                         json::write(json::Json{{"sessionId", session_a}}));
  ASSERT_EQ(beat.status, 200);
  const auto reply = *json::parse(beat.body);
  EXPECT_EQ(reply["active"], false);
  EXPECT_EQ(reply["endReason"], "takeover");
  EXPECT_EQ(send("POST", "/session/stop", {bearer, {"X-Device-Id", "device-a"}, json_type},
                 json::write(json::Json{{"sessionId", session_a}}))
                .status,
            204);
  EXPECT_EQ(printed(), std::vector<std::string>{});
}

TEST_F(StandIn, EachFaultOfARequestIsOneLine) {
  sign_in_as_demo();
  const core::http::Header bearer{"Authorization", "Bearer " + access_token()};
  struct Case {
    std::string method, path;
    std::vector<core::http::Header> headers;
    std::optional<std::string> body;
    std::vector<std::string> faults;
  } const cases[] = {
      {"POST", "/auth/login", {json_type}, R"({"email":"demo@kestrowl.test"})", {"body field `password` is missing"}},
      {"POST", "/auth/login", {json_type}, R"({"email":1,"password":"p","remember":true})",
       {"body field `email` is number, not text", "body field `remember` is not one of the request's"}},
      {"POST", "/auth/login", {json_type}, R"({"email":"a","email":"b","password":"p"})",
       {"the body is not one JSON document: duplicate field `email`"}},
      {"POST", "/auth/login", {{"Content-Type", "text/plain"}}, R"({"email":"a","password":"p"})",
       {"Content-Type \"text/plain\", not \"application/json\""}},
      {"POST", "/auth/refresh", {bearer, json_type}, R"({"refreshToken":"x"})",
       {"a Authorization header it does not take"}},
      {"GET", "/me", {bearer, json_type}, R"({})",
       {"Content-Type \"application/json\" on a request without a body", "a body of 2 bytes where none belongs"}},
      {"GET", "/me", {}, std::nullopt, {"no Authorization header"}},
      {"GET", "/me/", {bearer}, std::nullopt, {"no such endpoint"}},
      {"DELETE", "/me/profile", {bearer}, std::nullopt, {"no such endpoint"}},
      {"POST", "/session/start", {bearer, {"X-Device-Id", "d"}, {"X-Session-Takeover", "0"}}, std::nullopt,
       {"no X-Device-Name header", "X-Session-Takeover \"0\", not \"1\""}},
      {"POST", "/interview/answer-text", {bearer, json_type}, R"({"transcript":"q","context":null})",
       {"no X-Device-Id header", "body field `context` is null (a field without a value is left out)"}},
      {"POST", "/llm/explain", {bearer, {"X-Device-Id", "d"}, json_type}, R"({"fragment":"x","answer_context":[]})",
       {"body field `answer_context` is array, not text"}},
      {"PUT", "/me/profile", {bearer, json_type}, R"({"directions":["backend",1],"stack":"","codeLanguage":"","answerStyle":""})",
       {"body field `directions` is array, not a list of texts", "direction 1 is none of /me/directions"}},
      {"POST", "/diagram/render", {bearer, json_type}, R"({"source":"graph","theme":"light"})",
       {"theme \"light\" (the page sends default or dark)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    {
      std::lock_guard lock(printed_lines->mutex);
      printed_lines->lines.clear();
    }
    send(c.method, c.path, c.headers, c.body);
    std::vector<std::string> want;
    for (const auto& f : c.faults) want.push_back(fmt::format("[stand-in] wrong request: {} {}: {}", c.method, c.path, f));
    EXPECT_EQ(printed(), want);
  }
}

TEST_F(StandIn, HangAndFailSwitchesTakeTheNextRequestToTheirPath) {
  // Each switch is spent on one request to its path, so below the second call to each path
  // succeeds.
  start({.pace = 0ms, .hang_next = {"/me/directions"}, .fail_next = {"/me"}});
  sign_in_as_demo();
  EXPECT_EQ(error_of(test::run(core::me(*core))), "GET /me → 500 Internal Server Error");
  EXPECT_TRUE(test::run(core::me(*core)));
  const auto hung = runtime().block_on(
      [](core::AppCore& c) -> Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
        // Whichever finishes first wins and the other is cancelled. Index 1 is the timer, so true
        // means that 300 ms passed without an answer.
        auto raced = co_await (core::list_directions(c) || timer.async_wait(boost::asio::use_awaitable));
        co_return raced.index() == 1;
      }(*core));
  EXPECT_TRUE(hung);
  EXPECT_EQ(test::run(core::list_directions(*core)).value_or(std::vector<core::DirectionInfo>{}).size(), 5u);
}

TEST_F(StandIn, SoundOverTheRelayBecomesTheInterviewAcrossDrops) {
  start({.pace = 0ms, .relay_drop_every = 1s});
  sign_in_as_demo();
  auto mic = std::make_shared<platform::fake::ScriptedMic>();
  mic->set_config(platform::MicConfig{platform::MicSampleFormat::I16, "I16", 1, 16000});
  audio::use_capture_devices({std::make_shared<platform::fake::ScriptedLoopback>(), mic, {}});
  core->audio_source.set(audio::AudioSource::Mic);
  relay::RelayLimits limits;
  // A short first wait lets the client reconnect almost at once after each drop.
  limits.backoff_first = 1ms;
  relay::use_default_limits(limits);
  ASSERT_TRUE(test::run(core::start_session(*core, false)));
  ASSERT_TRUE(mic->wait_until_playing(5s));

  std::string expected;
  for (const auto& line : stand_in::interview_lines()) expected += (expected.empty() ? "" : " ") + line;
  // Takes the tail from the latest transcript event, not a sum over events, so it equals
  // `expected` only once that one event carries the whole interview, joined across connections.
  const auto final_text = [&] {
    std::string last;
    for (const auto& e : page->events())
      if (e.name == "transcript") last = json::parse(e.payload)->at("finalTail");
    return last;
  };
  // A loud tone, 10 ms at a time, a little faster than real time, for as long as it takes.
  std::atomic<bool> producing{true};
  // Sound has to keep coming while this thread waits in `eventually`, hence a thread of its own. A
  // chunk of 160 samples at 16000 a second is 10 ms.
  std::thread producer([&] {
    std::vector<std::int16_t> chunk(160);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
    while (producing) {
      mic->deliver(chunk);
      std::this_thread::sleep_for(2ms);
    }
  });
  // The outcome is kept and checked only after the join: leaving the test with the thread still
  // joinable would end the process.
  const bool heard = eventually([&] { return final_text() == expected; });
  producing = false;
  producer.join();
  EXPECT_TRUE(heard) << final_text();
  test::run(core::stop_session(*core));
  // Limits and capture devices are set outside the fixture too, so both go back to their defaults.
  relay::use_default_limits({});
  audio::use_capture_devices({});
  ASSERT_TRUE(eventually([&] { return !printed("[stand-in] session ").empty() && printed("[stand-in] session ").back().ends_with(" stopped"); }));

  EXPECT_EQ(printed(), std::vector<std::string>{});
  std::size_t closed = 0;
  for (const auto& line : printed("[stand-in] relay: connection ")) {
    if (line.find(" closed after ") == std::string::npos) continue;
    ++closed;
    // The colon and blank before the 0 keep a count such as 10 from matching. Each closed
    // connection must have carried sound.
    EXPECT_EQ(line.find(": 0 audio messages"), std::string::npos) << line;
  }
  // The end of the session can account for one closed connection; a second one shows that the
  // relay dropped along the way.
  EXPECT_GE(closed, 2u) << "the relay was not dropped";
}
