// Answers to what was heard: the question and its context, queuing behind a running answer,
// cancelling, failures before the stream, the reply's lines, and explanations.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "answer_fixture.hpp"
#include "core/answers.hpp"
#include "core/displays.hpp"
#include "core/solve.hpp"
#include "platform/fake/scripted_screen.hpp"

using namespace kw;
using test::Reply;
using test::sse;

namespace {

constexpr std::string_view answer_path = "/interview/answer-text";
const std::string done_line = sse(R"({"done":true})");

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct QuestionCase {
  const char* name;
  std::string final_text, partial, asked;
  std::uint64_t fresh_from;
  std::optional<std::string> question, context;
  std::uint64_t mark_after;
};

class Answers : public test::AnswerTest {};

// The three streams the service answers with events, each started as the page starts it.
struct StreamKind {
  const char* name;
  std::string_view path;
  std::string_view events;  // the prefix of its piece, done and error events
};
const std::vector<StreamKind> stream_kinds{
    {"answer", answer_path, "answer-"},
    {"solve", "/llm/chat-image", "answer-"},
    {"explanation", "/llm/explain", "explain-"},
};

class EveryStream : public test::AnswerTest {
 protected:
  void SetUp() override {
    AnswerTest::SetUp();
    screen->set_monitors({{0, 0, 320, 200, true}});
    core::use_display_source(screen);
  }
  void TearDown() override {
    core::use_display_source(nullptr);
    AnswerTest::TearDown();
  }

  void start(const StreamKind& kind) {
    if (kind.path == answer_path) {
      heard_ += "and? ";
      hear(heard_);
      core::request_answer(*core);
    } else if (kind.path == "/llm/explain") {
      core::explain_selection(*core, "RAII", "");
    } else {
      core::solve_screenshot(*core, 1, std::nullopt);
    }
  }

  // The stream's pieces and how it ended, as "name payload" lines.
  std::vector<std::string> stream_events(const StreamKind& kind) const {
    std::vector<std::string> out;
    for (const auto& e : page->events())
      for (const char* what : {"token", "done", "error"})
        if (e.name == std::string(kind.events) + what) out.push_back(e.name + " " + e.payload);
    return out;
  }

  bool wait_ended(const StreamKind& kind) const {
    if (kind.path != "/llm/explain") return wait_idle();
    return eventually([&] {
      const auto flag = core->explain_slot->get();
      return flag && (*flag)->finished();
    });
  }

  std::string heard_;
  std::shared_ptr<platform::fake::ScriptedScreen> screen = std::make_shared<platform::fake::ScriptedScreen>();
};

}  // namespace

TEST_F(Answers, QuestionsFromTranscriptStates) {
  service.on("POST", std::string(answer_path), Reply::chunked(200, {done_line}));
  const std::vector<QuestionCase> cases{
      {"first question: no context", "hello there", "", "", 0, "hello there", std::nullopt, 11},
      {"text before the mark is the context", "old part. new part", "", "", 9, "new part", "old part.", 18},
      {"fresh and partial joined directly", "abc", "def", "", 0, "abcdef", std::nullopt, 3},
      {"the asked partial is still the partial", "abc", "def", "def", 3, std::nullopt, std::nullopt, 3},
      {"the asked partial became final", "abc def", "", "def", 3, std::nullopt, std::nullopt, 3},
      {"the asked partial became final, more follows", "abc def ghi", "jk", "def", 3, "ghijk", "abc", 11},
      {"final in another form", "abc Def", "", "def", 3, "Def", "abc", 7},
      {"mark past the end, a partial", "abc", "x", "", 10, "x", "abc", 3},
      {"mark past the end, nothing", "abc", "", "", 10, std::nullopt, std::nullopt, 10},
      {"3,200 Cyrillic letters: the last 3,000", repeat("\xd1\x8f", 3200), "", "", 0, repeat("\xd1\x8f", 3000),
       std::nullopt, 3200},
      {"context cut to its last 500", repeat("a", 600) + " b", "", "", 600, "b", repeat("a", 500), 602},
      {"white space only is nothing", "abc   ", " \t", "", 3, std::nullopt, std::nullopt, 3},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->live_transcript->set({c.final_text, c.partial, c.asked, c.fresh_from});
    page->clear();
    core::request_answer(*core);
    const auto state = core->live_transcript->get();
    EXPECT_EQ(state.fresh_from, c.mark_after);
    if (!c.question) {
      EXPECT_EQ(events(), (std::vector<std::string>{R"(answer-error "#nothing-heard")"}));
      EXPECT_EQ(state.asked_partial, c.asked);
      continue;
    }
    EXPECT_EQ(state.asked_partial, c.partial);
    ASSERT_TRUE(wait_for(R"(answer-done "")"));
    ASSERT_TRUE(wait_idle());
    const auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].starts_with("transcript {")) << all[0];
    EXPECT_TRUE(all[0].ends_with(",\"freshFrom\":" + std::to_string(c.mark_after) + "}")) << all[0];
    EXPECT_EQ(all[1], "answer-open null");
    json::Json expected = {{"transcript", *c.question}};
    if (c.context) expected["context"] = *c.context;
    EXPECT_EQ(body_of(answer_path, asked++), expected);
  }
}

TEST_F(Answers, TwoQuestionsWhileOneStreams_OnlyTheLaterIsAskedNext) {
  service.on_live("POST", std::string(answer_path));
  hear("one");
  core::request_answer(*core);
  auto first = service.live("POST", answer_path, 0);
  ASSERT_TRUE(first->wait_started());
  hear("one two");
  core::request_answer(*core);
  hear("one two three");
  core::request_answer(*core);
  // Nothing new while answering: a line, no event.
  ::testing::internal::CaptureStderr();
  core::request_answer(*core);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[answer] request ignored \u2014 nothing new heard\n");

  first->push(sse(R"({"transcript":"one?"})") + sse(R"({"delta":"A"})"));
  first->push(done_line);
  auto second = service.live("POST", answer_path, 1);
  second->push(sse(R"({"delta":"B"})") + done_line);
  second->end();
  ASSERT_TRUE(wait_for(R"(answer-done "")", 2));
  ASSERT_TRUE(wait_idle());

  EXPECT_EQ(body_of(answer_path, 1), (json::Json{{"transcript", "three"}, {"context", "one two"}}));
  auto all = events();
  for (auto& e : all)
    if (e.starts_with("transcript ")) e = "transcript";
  EXPECT_EQ(all, (std::vector<std::string>{"transcript", "answer-open null", "transcript", "answer-queued null",
                                           "transcript", "answer-queued null", R"(answer-heard "one?")",
                                           R"(answer-token "A")", R"(answer-done "")", "answer-open null",
                                           R"(answer-token "B")", R"(answer-done "")"}));
  EXPECT_EQ(service.count("POST", answer_path), 2u);
}

// The next answer goes out on the connection of the one before: no new connection (in use, a
// TLS handshake) before its first word.
TEST_F(Answers, AnAnswerThatEndedLeavesItsConnectionForTheNext) {
  service.on("POST", std::string(answer_path), Reply::chunked(200, {sse(R"({"delta":"A"})"), done_line}));
  hear("one");
  core::request_answer(*core);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_idle());
  // What follows the done line is read after it.
  ASSERT_TRUE(eventually([&] { return core->api_client->idle_connections() > 0; }));
  const auto connections = service.connections_accepted();
  hear("one two");
  core::request_answer(*core);
  ASSERT_TRUE(wait_for(R"(answer-done "")", 2));
  EXPECT_EQ(service.count("POST", answer_path), 2u);
  EXPECT_EQ(service.connections_accepted(), connections);
}

TEST_F(Answers, CancelAStalledStream_TheConnectionClosesAndTheNextQuestionIsAnswered) {
  service.on_live("POST", std::string(answer_path));
  hear("first");
  core::request_answer(*core);
  auto stalled = service.live("POST", answer_path, 0);
  ASSERT_TRUE(stalled->wait_started());
  cancel();
  const auto after_cancel = events().size();
  // Asked at once: the old task still runs, so the question is parked and then answered.
  hear("first second");
  core::request_answer(*core);
  EXPECT_TRUE(stalled->wait_closed());
  auto next = service.live("POST", answer_path, 1);
  ASSERT_TRUE(next);
  next->push(sse(R"({"delta":"2"})") + done_line);
  ASSERT_TRUE(wait_for(R"(answer-token "2")"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(body_of(answer_path, 1), (json::Json{{"transcript", "second"}, {"context", "first"}}));
  const auto all = events();
  ASSERT_GE(after_cancel, 1u);
  EXPECT_EQ(all[after_cancel - 1], R"(answer-done "")");  // the cancel's own
  EXPECT_EQ(std::vector(all.begin() + static_cast<long>(after_cancel), all.end()).back(), R"(answer-done "")");
}

TEST_F(Answers, CancelDropsTheParkedQuestion) {
  service.on_live("POST", std::string(answer_path));
  hear("first");
  core::request_answer(*core);
  auto stalled = service.live("POST", answer_path, 0);
  ASSERT_TRUE(stalled->wait_started());
  hear("first second");
  core::request_answer(*core);
  cancel();
  EXPECT_TRUE(stalled->wait_closed());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(service.count("POST", answer_path), 1u);
  EXPECT_FALSE(core->pending_answer->get());
  // With nothing running, a cancel still says done.
  page->clear();
  cancel();
  EXPECT_EQ(events(), (std::vector<std::string>{R"(answer-done "")"}));
}

TEST_F(Answers, NothingOfACancelledStreamFollowsTheCancel) {
  service.on_live("POST", std::string(answer_path));
  hear("flood");
  core::request_answer(*core);
  auto flood = service.live("POST", answer_path, 0);
  ASSERT_TRUE(flood->wait_started());
  // Stopped and joined on every way out of the test.
  std::jthread pusher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      flood->push(repeat(sse(R"({"delta":"old"})"), 50));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(wait_for(R"(answer-token "old")"));
  cancel();
  const auto after_cancel = events().size();
  EXPECT_TRUE(flood->wait_closed());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pusher.request_stop();
  pusher.join();
  ASSERT_TRUE(wait_idle());
  const auto all = events();
  EXPECT_EQ(all.size(), after_cancel);
  EXPECT_EQ(all.back(), R"(answer-done "")");
}

TEST_F(Answers, NoTokenWhileOneIsParked_BothReportedInOrder) {
  auto gate = std::make_shared<test::Gate>();
  service.on("POST", "/auth/refresh", Reply::json(401, R"({"error":"expired"})").after(gate));
  sign_in(std::chrono::seconds(10));  // within the margin: the first request refreshes
  hear("one");
  core::request_answer(*core);
  ASSERT_TRUE(service.wait_for("POST", "/auth/refresh", 1));
  hear("one two");
  core::request_answer(*core);
  gate->open();
  ASSERT_TRUE(wait_for(R"(answer-error "#not-signed-in")", 2));
  ASSERT_TRUE(wait_idle());
  auto all = events();
  for (auto& e : all)
    if (e.starts_with("transcript ")) e = "transcript";
  // The refusal tells the page once that the sign-in is gone.
  EXPECT_EQ(all, (std::vector<std::string>{"transcript", "answer-open null", "transcript", "answer-queued null",
                                           "signed-out null", R"(answer-error "#not-signed-in")", "answer-open null",
                                           R"(answer-error "#not-signed-in")"}));
  EXPECT_EQ(service.count("POST", answer_path), 0u);
}

TEST_F(Answers, HowARepliesEndIsReported) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> after_open;
  };
  const std::string big_error = R"({"error":")" + repeat("e", core::max_stream_line) + R"("})";
  const std::string piece = sse(R"({"delta":"a"})");
  const std::vector<Case> cases{
      {"error line", Reply::chunked(200, {sse(R"({"delta":"a"})"), sse(R"({"error":"#answer-failed"})")}),
       {R"(answer-token "a")", R"(answer-error "#answer-failed")"}},
      {"unterminated error line", Reply::chunked(200, {sse(R"({"delta":"a"})"), R"(data: {"error":"late"})"}),
       {R"(answer-token "a")", R"(answer-done "")"}},
      {"body shorter than its length", Reply::truncated(200, sse(R"({"delta":"a"})"), 4096),
       {R"(answer-token "a")", R"(answer-error "#answer-cut")"}},
      {"chunked body without its last chunk",
       Reply::raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
                  fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)),
       {R"(answer-token "a")", R"(answer-error "#answer-cut")"}},
      {"end of body", Reply::text(200, sse(R"({"delta":"a"})"), "text/event-stream"),
       {R"(answer-token "a")", R"(answer-done "")"}},
      {"service error", Reply::json(402, R"({"error":"#no-balance","code":7})"), {R"(answer-error "#no-balance")"}},
      {"HTML error page", Reply::text(502, "<html><body>Bad gateway</body></html>", "text/html"),
       {R"(answer-error "#answer-failed")"}},
      {"error body over the limit", Reply::json(500, big_error), {R"(answer-error "#answer-failed")"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    service.on("POST", std::string(answer_path), cases[i].reply);
    hear(repeat("q ", i + 1));
    page->clear();
    core::request_answer(*core);
    ASSERT_TRUE(eventually([&] { return events().size() >= 2 + cases[i].after_open.size(); }));
    ASSERT_TRUE(wait_idle());
    auto all = events();
    EXPECT_EQ(std::vector(all.begin() + 2, all.end()), cases[i].after_open);
  }
}

// A body that breaks off is an answer cut short: the page keeps what came and is told, for
// every stream. The cut is real: a reset with bytes still on their way, or a close without
// the last chunk, mid-way or before anything came.
TEST_F(EveryStream, AStreamThatBreaksOffSaysSoAndKeepsWhatCame) {
  using Cut = test::LiveStream::Cut;
  struct Case {
    const char* name;
    std::vector<std::string> pushed;
    Cut how;
    std::string tail;
    bool piece_came;
  };
  const std::string piece = sse(R"({"delta":"a"})");
  // A chunk announced at 1 MiB of which 64 KiB go out before the reset.
  const std::string begun_chunk = "100000\r\n" + std::string(64 * 1024, 'x');
  const std::vector<Case> cases{
      {"reset mid-way, data in flight", {piece}, Cut::reset, begun_chunk, true},
      {"closed mid-way", {piece}, Cut::close, "", true},
      {"closed inside a line", {piece, "data: {\"delta\":\"b"}, Cut::close, "", true},
      {"reset before anything came", {}, Cut::reset, "", false},
      {"closed before anything came", {}, Cut::close, "", false},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& kind : stream_kinds) {
    service.on_live("POST", std::string(kind.path));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      page->clear();
      start(kind);
      auto stream = service.live("POST", kind.path, i);
      ASSERT_TRUE(stream->wait_started());
      for (const auto& p : c.pushed) stream->push(p);
      const std::string token = std::string(kind.events) + R"(token "a")";
      // What came has reached the page before the connection goes.
      if (c.piece_came) ASSERT_TRUE(wait_for(token));
      stream->cut(c.how, c.tail);
      ASSERT_TRUE(wait_ended(kind));
      std::vector<std::string> expected;
      if (c.piece_came) expected.push_back(token);
      expected.push_back(std::string(kind.events) + R"(error "#answer-cut")");
      EXPECT_EQ(stream_events(kind), expected);
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("[answer] stream cut off: error reading response body: ", at)) !=
                           std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, cases.size() * stream_kinds.size()) << log;
}

// A refresh that fails for a reason that keeps the sign-in says what happened; only a
// sign-in that is gone is "not signed in". Nothing is asked of the service without a token.
TEST_F(EveryStream, ARefreshThatFailsSaysWhy) {
  struct Case {
    const char* name;
    Reply refresh;
    std::string error;  // the event's text, or how it begins
  };
  const std::vector<Case> cases{
      {"service unavailable", Reply::json(503, R"({"error":"maintenance"})"),
       "POST /auth/refresh \u2192 503 Service Unavailable"},
      {"too many requests", Reply::empty(429), "POST /auth/refresh \u2192 429 Too Many Requests"},
      {"unreadable reply", Reply::json(200, "{}"), "bad response: error decoding response body"},
      {"no reply", Reply::close(), "network: "},
      {"refused", Reply::json(401, R"({"error":"expired"})"), "#not-signed-in"},
  };
  for (const auto& kind : stream_kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      service.on("POST", "/auth/refresh", c.refresh);
      sign_in(std::chrono::seconds(10));  // within the margin: the stream refreshes first
      page->clear();
      start(kind);
      ASSERT_TRUE(wait_ended(kind));
      const auto got = stream_events(kind);
      ASSERT_EQ(got.size(), 1u);
      const std::string error = std::string(kind.events) + "error ";
      EXPECT_TRUE(got[0].starts_with(error + "\"" + c.error)) << got[0];
      if (c.error.back() != ' ') EXPECT_EQ(got[0], error + "\"" + c.error + "\"");
      EXPECT_EQ(service.count("POST", kind.path), 0u);
    }
  }
}

TEST_F(Answers, ALineOverTheLimitIsLoggedAndTheStreamGoesOn) {
  const std::string huge = "data: {\"delta\":\"" + std::string(core::max_stream_line, 'x') + "\"}\n";
  service.on("POST", std::string(answer_path), Reply::chunked(200, {huge, sse(R"({"delta":"b"})"), done_line}));
  ::testing::internal::CaptureStderr();
  hear("long?");
  core::request_answer(*core);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[answer] stream line over 1048576 bytes skipped\n");
  const auto all = events();
  EXPECT_EQ(std::vector(all.begin() + 2, all.end()), (std::vector<std::string>{R"(answer-token "b")", R"(answer-done "")"}));
}

TEST_F(Answers, AStreamThatFallsSilentMidwayEndsAsANetworkFailure) {
  using namespace std::chrono_literals;
  use_timeouts(30s, 100ms);
  service.on_live("POST", std::string(answer_path));
  hear("anyone there?");
  core::request_answer(*core);
  auto stream = service.live("POST", answer_path, 0);
  ASSERT_TRUE(stream->wait_started());
  stream->push(sse(R"({"delta":"half an"})"));
  ASSERT_TRUE(wait_for(R"(answer-error "network: error reading response body: timed out: nothing received for 100 ms")"));
  EXPECT_TRUE(stream->wait_closed());
  ASSERT_TRUE(wait_idle());
  const auto all = events();
  EXPECT_EQ(std::vector(all.begin() + 2, all.end()),
            (std::vector<std::string>{
                R"(answer-token "half an")",
                R"(answer-error "network: error reading response body: timed out: nothing received for 100 ms")"}));
}

// A stream goes on for as long as its pieces keep coming, past the bound that ends every
// other reply.
TEST_F(Answers, AStreamOutlastsTheReplyBound) {
  using namespace std::chrono_literals;
  use_timeouts(100ms, 30s);
  service.on_live("POST", std::string(answer_path));
  hear("tell me more");
  core::request_answer(*core);
  auto stream = service.live("POST", answer_path, 0);
  ASSERT_TRUE(stream->wait_started());
  stream->push(sse(R"({"delta":"first, "})"));
  ASSERT_TRUE(wait_for(R"(answer-token "first, ")"));
  std::this_thread::sleep_for(200ms);  // twice the bound
  stream->push(sse(R"({"delta":"then more"})") + done_line);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_idle());
  const auto all = events();
  EXPECT_EQ(std::vector(all.begin() + 2, all.end()),
            (std::vector<std::string>{R"(answer-token "first, ")", R"(answer-token "then more")", R"(answer-done "")"}));
}

TEST_F(Answers, SendingFailsAsNetworkError) {
  core->base_url = "http://127.0.0.1:1";  // nothing listens there
  hear("anyone?");
  core::request_answer(*core);
  ASSERT_TRUE(eventually([&] { return events().size() >= 3; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(events()[2].starts_with(R"(answer-error "network: )")) << events()[2];
}

TEST_F(Answers, TheLanguageIsStoredUntrimmedAndSent) {
  service.on("POST", std::string(answer_path), Reply::chunked(200, {done_line}));
  ::testing::internal::CaptureStderr();
  core::set_interview_language(*core, " en ");
  core::set_interview_language(*core, "  ");
  core::set_interview_language(*core, "say \"hi\"\\\n\t\x01\xc2\x85");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[answer] answer language set to Some(\" en \")\n"
            "[answer] answer language set to None\n"
            "[answer] answer language set to Some(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\\u{85}\")\n");
  core::set_interview_language(*core, "ru");
  hear("privet");
  core::request_answer(*core);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  EXPECT_EQ(body_of(answer_path), (json::Json{{"transcript", "privet"}, {"answerLanguage", "ru"}}));
  const auto request = service.requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.header("X-Device-Id"), core->device_id);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(Answers, ExplanationsAreCutAndAskedWithTheLanguage) {
  service.on("POST", "/llm/explain", Reply::chunked(200, {sse(R"({"transcript":"ignored","delta":"x"})"),
                                                          sse(R"({"delta":"E"})"), done_line}));
  core::set_interview_language(*core, "en");
  // White space only: nothing at all.
  core::explain_selection(*core, " \n\t", "context");
  // 700 characters after the trim: the first 600, ending in white space here.
  const std::string fragment = repeat("\xd0\xb6", 599) + " " + repeat("z", 100);
  core::explain_selection(*core, "  " + fragment + "  ", repeat("c", 20000));
  ASSERT_TRUE(wait_for(R"(explain-done "")"));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(explain-token "E")", R"(explain-done "")"}));
  EXPECT_EQ(body_of("/llm/explain"), (json::Json{{"fragment", repeat("\xd0\xb6", 599) + " "},
                                                 {"answer_context", repeat("c", 16000)},
                                                 {"answer_language", "en"}}));
  core::explain_selection(*core, "RAII", "  \n ");
  ASSERT_TRUE(wait_for(R"(explain-done "")", 2));
  EXPECT_EQ(body_of("/llm/explain", 1), (json::Json{{"fragment", "RAII"}, {"answer_language", "en"}}));
  EXPECT_EQ(service.count("POST", "/llm/explain"), 2u);
}

TEST_F(Answers, ANewerExplanationReplacesTheOlderOne) {
  service.on_live("POST", "/llm/explain");
  core::explain_selection(*core, "first", "");
  auto first = service.live("POST", "/llm/explain", 0);
  ASSERT_TRUE(first->wait_started());
  core::explain_selection(*core, "second", "");
  EXPECT_TRUE(first->wait_closed());
  auto second = service.live("POST", "/llm/explain", 1);
  second->push(sse(R"({"delta":"2"})") + done_line);
  ASSERT_TRUE(wait_for(R"(explain-done "")"));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(explain-token "2")", R"(explain-done "")"}));
  // A cancel of the answer leaves explanations alone.
  core::explain_selection(*core, "third", "");
  auto third = service.live("POST", "/llm/explain", 2);
  ASSERT_TRUE(third->wait_started());
  cancel();
  third->push(done_line);
  ASSERT_TRUE(wait_for(R"(explain-done "")", 2));
}

TEST_F(Answers, SignedOutExplanation) {
  core->tokens->set(std::nullopt);
  core::explain_selection(*core, "x", "");
  ASSERT_TRUE(wait_for(R"(explain-error "#not-signed-in")"));
}

TEST(AnswerText, KeepLastCharsTrimsWhatItKeeps) {
  EXPECT_EQ(core::keep_last_chars("  abc  ", 10), "abc");
  EXPECT_EQ(core::keep_last_chars("abc def", 4), "def");
  EXPECT_EQ(core::keep_last_chars("\xd0\xb0\xd0\xb1\xd0\xb2", 2), "\xd0\xb1\xd0\xb2");
  EXPECT_EQ(core::keep_last_chars("   ", 2), "");
}
