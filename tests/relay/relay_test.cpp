// The relay task against the fake relay: the upgrade request, audio up, frames down, the
// level and silence reports, reconnection with its back-off, limits, and TLS.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <fstream>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "relay/frames.hpp"
#include "shell/fake/recording_app_handle.hpp"
#include "support/descriptors.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"
#include "support/hanging_look_up.hpp"
#include "support/latch.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

using namespace kw;
using namespace std::chrono_literals;
using test::eventually;
using test::RelayScript;

namespace {

relay::RelayLimits fast_limits() {
  relay::RelayLimits limits;
  limits.tick = 20ms;
  limits.backoff_first = 1ms;
  limits.backoff_max = 4ms;
  return limits;
}

std::string transcript_json(std::string_view full, std::string_view partial, std::uint64_t fresh = 0) {
  return json::write(to_json(transcript_payload(full, partial, fresh)));
}

std::string frame(std::string_view type, std::string_view extra = {}) {
  return fmt::format(R"({{"type":"{}"{}}})", type, extra);
}

// One relay task with everything it owns, run against the fake relay.
class RelayRun {
 public:
  explicit RelayRun(std::string ws_base, relay::RelayLimits limits = fast_limits(),
                    std::size_t queued_samples = relay::max_queued_samples) {
    auto [tx, rx] = audio::audio_channel(queued_samples);
    audio = std::move(tx);
    args.token = [this]() -> Task<std::expected<std::string, std::string>> {
      auto t = token_result();
      co_return t;
    };
    args.ws_base = std::move(ws_base);
    args.device_id = "device-1";
    args.audio = std::move(rx);
    args.app = page;
    args.live_transcript = transcript;
    args.running = running;
    args.epoch = ListeningEpoch::now(epoch);
    args.limits = std::move(limits);
  }

  ~RelayRun() {
    running->store(false);
    audio = {};
    if (done.valid()) done.wait_for(30s);
  }

  void start() { start_on(runtime().executor()); }
  void start_on(asio::any_io_executor executor) {
    done = asio::co_spawn(asio::make_strand(executor), relay::relay_task(std::move(args)), asio::use_future);
  }

  bool finished(std::chrono::seconds limit = 30s) { return done.wait_for(limit) == std::future_status::ready; }
  void stop() { running->store(false); }

  void send(audio::AudioChunk chunk) { ASSERT_TRUE(audio.send(std::move(chunk))); }

  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : page->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  std::function<std::expected<std::string, std::string>()> token_result = [] {
    return std::expected<std::string, std::string>("token-1");
  };
  relay::RelayArgs args;
  audio::AudioSender audio;
  std::shared_ptr<shell::fake::RecordingAppHandle> page = std::make_shared<shell::fake::RecordingAppHandle>();
  Shared<TranscriptState> transcript = make_shared_cell<TranscriptState>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  EpochCounter epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::future<void> done;
};

// Audio as fast as the relay takes it, from a thread of its own, until stopped. Chunk n
// (from 1) holds the sample n, so what arrives can be checked against what was sent.
class Flood {
 public:
  explicit Flood(audio::AudioSender audio)
      : thread_([this, audio = std::move(audio)] {
          while (on_) {
            const std::size_t n = sent_ + 1;
            if (!audio.send(audio::AudioChunk(16000, static_cast<std::int16_t>(n)))) break;
            sent_ = n;
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Flood() { stop(); }

  // How many chunks went into the channel, once the flood has stopped.
  std::size_t stop() {
    on_ = false;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  std::atomic<bool> on_{true};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// The one thread of a runtime held at a latch: nothing of what runs there moves meanwhile.
class Hold {
 public:
  explicit Hold(Runtime& runtime) {
    asio::post(runtime.executor(), [latch = latch_] { latch->arrive_and_wait(); });
    EXPECT_TRUE(latch_->wait_arrived());
  }
  ~Hold() { latch_->release(); }

 private:
  std::shared_ptr<test::Latch> latch_ = std::make_shared<test::Latch>();
};

// The lines that say why a connection ended.
std::vector<std::string> ended_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const std::string_view start : {"[relay] server closed: ", "[relay] read error: ", "[relay] send error: "})
      if (line.starts_with(start)) lines.push_back(line);
  }
  return lines;
}

std::string ws_base(const test::FakeService& service) { return fmt::format("ws://127.0.0.1:{}", service.port()); }

class Relay : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  std::string log() {
    if (!log_) log_ = ::testing::internal::GetCapturedStderr();
    return *log_;
  }
  bool logged(std::string_view line) { return log().find(std::string(line) + "\n") != std::string::npos; }
  void TearDown() override { log(); }

  test::FakeService service;
  test::FakeRelay relay{service};
  std::optional<std::string> log_;
};

bool upgraded(const std::vector<test::RelayConnection>& c, std::size_t n) {
  return c.size() >= n && c[n - 1].upgraded;
}

}  // namespace

TEST_F(Relay, TheUpgradeRequestAsSent) {
  struct Case {
    std::optional<std::string> language;
    std::string device_id;
    std::string target;
    bool device_header;
  } cases[] = {
      {std::nullopt, "device-1", "/live/transcribe?proto=delta", true},
      {std::string("en US & co #1"), "device-1", "/live/transcribe?proto=delta&lang=en%20US%20%26%20co%20%231", true},
      {std::string("\xD1\x80\xD1\x83\xD1\x81"), "device-1", "/live/transcribe?proto=delta&lang=%D1%80%D1%83%D1%81", true},
      {std::nullopt, "device\n1", "/live/transcribe?proto=delta", false},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    RelayRun run(ws_base(service));
    run.args.language = c.language;
    run.args.device_id = c.device_id;
    run.start();
    ++n;
    ASSERT_TRUE(relay.wait_until([n](const auto& cs) { return upgraded(cs, n); })) << c.target;
    ASSERT_TRUE(eventually([&] { return !run.payloads("level").empty(); }));
    run.stop();
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(relay.wait_until([n](const auto& cs) { return cs[n - 1].ended; }));
    const auto conn = relay.connections()[n - 1];
    EXPECT_EQ(conn.target, c.target);
    std::vector<std::string> names;
    for (const auto& [name, value] : conn.headers) names.push_back(name);
    std::vector<std::string> expected{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                      "Authorization"};
    if (c.device_header) expected.push_back("X-Device-Id");
    EXPECT_EQ(names, expected) << c.target;
    EXPECT_EQ(conn.header("Host"), fmt::format("127.0.0.1:{}", service.port()));
    EXPECT_EQ(conn.header("Authorization"), "Bearer token-1");
    if (c.device_header) {
      EXPECT_EQ(conn.header("X-Device-Id"), "device-1");
    }
    EXPECT_FALSE(conn.header("Sec-WebSocket-Protocol"));
    EXPECT_FALSE(conn.header("Sec-WebSocket-Extensions"));
    // A stop sends the end of audio, then a close frame.
    ASSERT_FALSE(conn.messages.empty());
    EXPECT_TRUE(conn.messages.back().binary && conn.messages.back().payload.empty());
    EXPECT_EQ(conn.close_code, 1000);
    EXPECT_EQ(run.page->events().back(), (shell::fake::EmittedEvent{"level", "0"}));
  }
  EXPECT_TRUE(logged(fmt::format("[relay] connecting to ws://127.0.0.1:{}/live/transcribe?proto=delta", service.port())));
  EXPECT_TRUE(logged("[relay] connected"));
}

// A restart must not hand the new program the open relay connection.
TEST_F(Relay, TheConnectionIsNotInheritedByAProgramStartedLater) {
  RelayRun run(ws_base(service));
  run.start();
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 1); }));
  const auto sockets = test::sockets_connected_to(service.port());
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(test::is_close_on_exec(sockets[0]));
  run.stop();
  ASSERT_TRUE(run.finished());
}

TEST_F(Relay, AudioGoesUpAsLittleEndianMessagesAndAnEmptyChunkIsSkipped) {
  RelayRun run(ws_base(service));
  run.start();
  ASSERT_TRUE(eventually([&] { return !run.payloads("level").empty(); }));
  EXPECT_EQ(run.payloads("level").front(), "0");  // the first tick is due at once
  run.send({1, -2, 0x1234});
  run.send({});
  run.send({-32768});
  // -32768 counts as 32767 for the level.
  const std::string loudest = json::write_f32(relay::level_from_peak(32767));
  ASSERT_TRUE(eventually([&] { return std::ranges::count(run.payloads("level"), loudest) > 0; }));
  run.stop();
  ASSERT_TRUE(run.finished());
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs[0].ended; }));
  const auto conn = relay.connections()[0];
  ASSERT_EQ(conn.binary_count(), 3u);
  EXPECT_EQ(conn.messages[0].payload, std::string("\x01\x00\xFE\xFF\x34\x12", 6));
  EXPECT_EQ(conn.messages[1].payload, std::string("\x00\x80", 2));
  EXPECT_EQ(conn.empty_binaries(), 1u);  // only the end of audio
}

TEST_F(Relay, TranscriptFramesAndWhatTheyLeaveInTheSharedState) {
  struct Step {
    std::string frame;
    std::optional<std::string> tail;  // the `finalTail` of the "transcript" event, if one
  } steps[] = {
      {frame("transcript", R"(,"final":"Hello","partial":"wor")"), "Hello"},
      {frame("transcript", R"(,"finalDelta":" there","final":"ignored")"), "Hello there"},
      {frame("transcript", R"(,"finalDelta":"","final":"X","partial":"p")"), "Hello there"},
      {frame("other", R"(,"final":"zzz")"), std::nullopt},
      {frame("done", R"(,"final":"Bye","extra":{"k":[1,2]},"partial":null)"), "Bye"},
      {frame("transcript", R"(,"final":"  ","partial":" \n")"), "  "},
  };
  auto gate = std::make_shared<test::Gate>();
  RelayScript script;
  for (const auto& s : steps) script.send(s.frame);
  script.await_gate(gate).send(frame("error", R"(,"final":"not used")"));
  script.send(R"({"final":"no type"})").send(frame("transcript", R"(,"final":"a","final":"b")"));
  script.send(frame("transcript") + " trailing").send(std::string(300, 'x')).send("line\nfeed\xE2\x80\xA8");
  script.send(frame("transcript", R"(,"partial":"end")"));
  relay.script(std::move(script));
  RelayRun run(ws_base(service));
  run.transcript->lock()->fresh_from = 3;
  run.start();
  ASSERT_TRUE(eventually([&] { return run.payloads("transcript").size() == 5; }));
  {
    // The blank frame was emitted but left the state as the "done" frame made it.
    auto state = run.transcript->lock();
    EXPECT_EQ(state->final_text, "Bye");
    EXPECT_EQ(state->partial_text, "");
  }
  gate->open();
  ASSERT_TRUE(eventually([&] { return run.payloads("transcript").size() == 6; }));
  std::vector<std::string> expected, tails;
  for (const auto& s : steps)
    if (s.tail) expected.push_back(*s.tail);
  expected.push_back("  ");  // the last frame: only a partial text
  for (const auto& p : run.payloads("transcript")) {
    const auto doc = json::parse(p).value();
    EXPECT_EQ(doc.at("freshFrom"), 3) << p;
    tails.push_back(doc.at("finalTail").get<std::string>());
  }
  EXPECT_EQ(tails, expected);
  EXPECT_EQ(run.payloads("transcript")[1], transcript_json("Hello there", "", 3));
  EXPECT_EQ(run.payloads("relay-error"), std::vector<std::string>{R"("#transcription-error")"});
  run.stop();
  ASSERT_TRUE(run.finished());
  EXPECT_TRUE(logged(R"([relay] unparsed frame: {\"final\":\"no type\"})"));
  EXPECT_TRUE(logged(R"([relay] unparsed frame: {\"type\":\"transcript\",\"final\":\"a\",\"final\":\"b\"})"));
  EXPECT_TRUE(logged(R"([relay] unparsed frame: {\"type\":\"transcript\"} trailing)"));
  EXPECT_TRUE(logged("[relay] unparsed frame: " + std::string(200, 'x') + "\u2026 (300 chars)"));
  EXPECT_TRUE(logged(R"([relay] unparsed frame: line\nfeed\u2028)"));
}

TEST_F(Relay, InvalidUtf8IsAReadErrorAndTheNextConnectionCarriesTheText) {
  relay.script(RelayScript().send(frame("transcript", R"(,"finalDelta":"one")")).send("\xFF\xFE"));
  relay.script(RelayScript().send(frame("transcript", R"(,"finalDelta":"two")")));
  RelayRun run(ws_base(service));
  run.start();
  ASSERT_TRUE(eventually([&] {
    const auto t = run.payloads("transcript");
    return !t.empty() && t.back() == transcript_json("one two", "");
  }));
  run.stop();
  ASSERT_TRUE(run.finished());
  EXPECT_NE(log().find("[relay] read error: "), std::string::npos);
  EXPECT_TRUE(logged("[relay] disconnected; reconnecting in 1ms (carried 3 chars)"));
}

TEST_F(Relay, FinalsThatArriveWithTheResetThatFailsTheSendAreKept) {
  // Each peer stops reading while audio floods in, so the relay hangs in a send. With the
  // relay's one thread held, the peer sends a final and drops the connection (a reset, then
  // a close with audio unread): the relay then learns of the failed send and of the final in
  // one go, the send first.
  struct Drop {
    std::shared_ptr<test::Gate> stuck = std::make_shared<test::Gate>();
    std::shared_ptr<test::Gate> now = std::make_shared<test::Gate>();
  } drops[2];
  for (std::size_t k = 0; k < 2; ++k) {
    RelayScript script;
    script.await_audio(1).stall().await_backlog().reach(drops[k].stuck).await_gate(drops[k].now);
    script.send(frame("transcript", fmt::format(R"(,"finalDelta":"f{}")", k + 1)));
    if (k == 0) script.reset();
    else script.hang_up();
    relay.script(std::move(script));
  }
  relay.script(RelayScript().send(frame("transcript", R"(,"finalDelta":"f3")")));
  Runtime own(1);
  RelayRun run(ws_base(service));
  run.start_on(own.executor());
  {
    Flood flood(run.audio);
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_TRUE(eventually([&] { return drops[k].stuck->is_open(); })) << k;
      Hold hold(own);
      drops[k].now->open();
      ASSERT_TRUE(relay.wait_until([k](const auto& cs) { return cs[k].ended; })) << k;
    }
  }
  ASSERT_TRUE(eventually([&] {
    const auto t = run.payloads("transcript");
    return !t.empty() && t.back().find("f3") != std::string::npos;
  }));
  EXPECT_EQ(run.payloads("transcript").back(), transcript_json("f1 f2 f3", ""));
  run.stop();
  ASSERT_TRUE(run.finished());
  // Why each connection ended, once, by whichever side saw the reset.
  const auto lines = ended_lines(log());
  ASSERT_EQ(lines.size(), 2u) << log();
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with("error: Connection reset by peer")) << line;
}

TEST_F(Relay, AudioCaughtInASendWhenTheServiceHangsUpGoesOutOnTheNextConnection) {
  // The peer stops reading, so a send hangs with part of its message taken by the socket,
  // and then half-closes. Whatever the socket took reaches the peer, which reads on; the
  // message cut short is sent again on the next connection.
  auto stuck = std::make_shared<test::Gate>();
  auto now = std::make_shared<test::Gate>();
  relay.script(RelayScript().await_audio(1).stall().await_backlog().reach(stuck).await_gate(now).drop());
  RelayRun run(ws_base(service), fast_limits(), unbounded);  // none of the flood is dropped
  run.start();
  Flood flood(run.audio);
  ASSERT_TRUE(eventually([&] { return stuck->is_open(); }));
  const std::size_t sent = flood.stop();
  now->open();
  // Chunk n's first sample. The wait ends once the peer has read the first connection to
  // its end and the last chunk has reached a later one.
  const auto number = [](const test::RelayMessage& m) {
    std::int16_t n = 0;
    if (m.binary && m.payload.size() >= sizeof n) std::memcpy(&n, m.payload.data(), sizeof n);
    return std::size_t(n);
  };
  relay.wait_until([&](const auto& cs) {
    return cs.size() >= 2 && cs[0].ended && !cs.back().messages.empty() && number(cs.back().messages.back()) == sent;
  });
  run.stop();
  ASSERT_TRUE(run.finished());
  std::vector<std::size_t> numbers;
  for (const auto& c : relay.connections())
    for (const auto& m : c.messages)
      if (m.binary && !m.payload.empty()) numbers.push_back(number(m));
  std::vector<std::size_t> expected(sent);
  std::iota(expected.begin(), expected.end(), 1);
  const auto [got, wanted] = std::ranges::mismatch(numbers, expected);
  EXPECT_TRUE(got == numbers.end() && wanted == expected.end())
      << "after chunk " << (wanted == expected.begin() ? 0 : *(wanted - 1)) << " came "
      << (got == numbers.end() ? std::string("nothing") : std::to_string(*got)) << " of " << sent;
}

TEST_F(Relay, AChunkTheSocketTookWholeIsNotSentAgainOnTheNextConnection) {
  // With the relay's one thread held, a chunk is queued and the service half-closes. Let go,
  // the relay starts the chunk's send, which the socket takes whole at once, and only then
  // learns that the read side has ended: the send reports the lost connection. The service,
  // reading on, got the chunk whole; the next connection must not get it again.
  auto now = std::make_shared<test::Gate>();
  auto dropped = std::make_shared<test::Gate>();
  relay.script(RelayScript().await_audio(1).await_gate(now).drop().reach(dropped));
  Runtime own(1);
  RelayRun run(ws_base(service));
  run.start_on(own.executor());
  const auto chunk = [](std::int16_t n) { return audio::AudioChunk(160, n); };
  run.send(chunk(1));
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return !cs.empty() && cs[0].binary_count() == 1; }));
  {
    Hold hold(own);
    run.send(chunk(2));
    now->open();
    ASSERT_TRUE(eventually([&] { return dropped->is_open(); }));
  }
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs.size() >= 2 && cs[0].ended && cs[1].upgraded; }));
  run.send(chunk(3));
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs.size() >= 2 && !cs[1].audio().empty() && cs[1].audio().back() == 3; }));
  run.stop();
  ASSERT_TRUE(run.finished());
  std::vector<std::int16_t> heard;
  for (const auto& c : relay.connections())
    for (const auto& m : c.messages)
      if (m.binary && m.payload.size() >= 2) {
        std::int16_t first = 0;
        std::memcpy(&first, m.payload.data(), sizeof first);
        heard.push_back(first);
      }
  EXPECT_EQ(heard, (std::vector<std::int16_t>{1, 2, 3}));
}

TEST_F(Relay, WhileASendIsStuckTheServiceIsStillHeardAndAStopEndsTheRelayInTheClosingBound) {
  // A peer that no longer reads but keeps sending: the relay's send hangs for good.
  auto stuck = std::make_shared<test::Gate>();
  relay.script(RelayScript()
                   .await_audio(1)
                   .stall()
                   .await_backlog()
                   .reach(stuck)
                   .repeat([](std::size_t n) { return frame("transcript", fmt::format(R"(,"partial":"p{}")", n)); },
                           5ms));
  auto limits = fast_limits();
  limits.closing = 300ms;  // the idle limit stays 20 s: only the stop can end this connection
  RelayRun run(ws_base(service), limits);
  run.start();
  Flood flood(run.audio);
  ASSERT_TRUE(eventually([&] { return stuck->is_open(); }));
  const auto heard = run.payloads("transcript").size();
  EXPECT_TRUE(eventually([&] { return run.payloads("transcript").size() >= heard + 3; }));
  run.stop();
  EXPECT_TRUE(run.finished(5s));
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST_F(Relay, ServerDropsOfEachKindAreReconnectedAndLogged) {
  relay.script(RelayScript().close(4001, "going \"away\""));
  relay.script(RelayScript().drop());
  relay.script(RelayScript().reset());
  RelayRun run(ws_base(service));
  run.start();
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 4); }));
  run.stop();
  ASSERT_TRUE(run.finished());
  // One line each for the close frame and the reset; the half-close's end of stream says nothing.
  const auto lines = ended_lines(log());
  ASSERT_EQ(lines.size(), 2u) << log();
  EXPECT_EQ(lines[0], R"([relay] server closed: Some(4001, "going \"away\""))");
  EXPECT_TRUE(lines[1].starts_with("[relay] read error: ")) << lines[1];
}

TEST_F(Relay, TheServicesCloseFramesWhileAudioFlowsAreAnsweredAndLoggedOnce) {
  // Each connection is sent a final and then closed with one of the service's codes while
  // audio keeps coming, by a peer that waits for the answer or by one that hangs up right
  // after its frame. The relay answers a close with its own close frame, says why once per
  // connection, and keeps the finals for the connections after.
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string line;
  } cases[] = {
      {1000, "", R"([relay] server closed: Some(1000, ""))"},
      {1001, "going away", R"([relay] server closed: Some(1001, "going away"))"},
      {1011, "internal error", R"([relay] server closed: Some(1011, "internal error"))"},
      {1012, "service restart", R"([relay] server closed: Some(1012, "service restart"))"},
      {4000, "session over", R"([relay] server closed: Some(4000, "session over"))"},
      {4002, "too slow", R"([relay] server closed: Some(4002, "too slow"))"},
  };
  std::vector<std::string> lines;
  std::string finals;
  for (const bool awaits_answer : {true, false}) {
    for (const auto& c : cases) {
      const std::string final_text = fmt::format("f{}", lines.size() + 1);
      RelayScript script;
      script.await_audio(3).send(frame("transcript", fmt::format(R"(,"finalDelta":"{}")", final_text)));
      if (awaits_answer) script.close(c.code, c.reason);
      else script.close_and_hang_up(c.code, c.reason);
      relay.script(std::move(script));
      lines.push_back(c.line);
      finals += (finals.empty() ? "" : " ") + final_text;
    }
  }
  const std::size_t n = lines.size();
  RelayRun run(ws_base(service), fast_limits(), unbounded);
  run.start();
  Flood flood(run.audio);
  ASSERT_TRUE(relay.wait_until([n](const auto& cs) {
    return upgraded(cs, n + 1) && std::all_of(cs.begin(), cs.begin() + n, [](const auto& c) { return c.ended; });
  }));
  ASSERT_TRUE(eventually([&] {
    const auto t = run.payloads("transcript");
    return !t.empty() && t.back() == transcript_json(finals, "");
  })) << run.payloads("transcript").back();
  flood.stop();
  run.stop();
  ASSERT_TRUE(run.finished());
  const auto connections = relay.connections();
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(connections[k].close_code, cases[k].code) << lines[k];
  EXPECT_EQ(ended_lines(log()), lines) << log();
}

TEST_F(Relay, NoAudioIsReportedOnceAcrossReconnectsUnlessASampleExceeds64) {
  struct Case {
    std::int16_t loudest;
    std::size_t reports;
  } cases[] = {{64, 1}, {-65, 0}};
  for (const auto& c : cases) {
    auto limits = fast_limits();
    limits.no_audio_after = 1s;
    for (int i = 0; i < 3; ++i) relay.script(RelayScript().await_audio(2).drop());
    const std::size_t before = relay.connection_count();
    RelayRun run(ws_base(service), limits);
    run.start();
    run.send({c.loudest, 64, -64});
    // Keep audio flowing until three drops are behind and the window has passed with ticks.
    const auto window_end = std::chrono::steady_clock::now() + limits.no_audio_after + 300ms;
    ASSERT_TRUE(eventually([&] {
      run.send({64, -64, 0});
      std::this_thread::sleep_for(5ms);
      return relay.connection_count() >= before + 4 && std::chrono::steady_clock::now() > window_end;
    }));
    const auto levels_then = run.payloads("level").size();
    ASSERT_TRUE(eventually([&] { return run.payloads("level").size() >= levels_then + 5; }));
    EXPECT_EQ(std::ranges::count(run.payloads("relay-error"), R"("#no-audio")"), static_cast<long>(c.reports))
        << c.loudest;
    run.stop();
    ASSERT_TRUE(run.finished());
  }
  EXPECT_NE(log().find("[relay] no audio detected after 1s\n"), std::string::npos);
}

TEST_F(Relay, BackoffDoublesToEightSecondsAndRestartsAfterAnEstablishedLoss) {
  for (int i = 0; i < 6; ++i) relay.script(RelayScript::refuse(503));
  relay.script(RelayScript().send(frame("transcript", R"(,"final":"\u0430\u0431\u0432")")).confirm().drop());
  auto limits = fast_limits();
  limits.backoff_first = 500ms;
  limits.backoff_max = 8000ms;
  std::mutex mutex;
  std::vector<long> waits;
  limits.backoff_wait = [&](std::chrono::milliseconds wait) -> Task<> {
    std::lock_guard lock(mutex);
    waits.push_back(wait.count());
    co_return;
  };
  RelayRun run(ws_base(service), limits);
  run.start();
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 8); }));
  run.stop();
  ASSERT_TRUE(run.finished());
  std::lock_guard lock(mutex);
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 2000, 4000, 8000, 8000, 500}));
  EXPECT_TRUE(logged("[relay] disconnected; reconnecting in 8000ms (carried 0 chars)"));
  EXPECT_TRUE(logged("[relay] disconnected; reconnecting in 500ms (carried 3 chars)"));
  EXPECT_NE(log().find("[relay] handshake FAILED: websocket handshake error: "), std::string::npos);
  EXPECT_TRUE(run.payloads("relay-error").empty());  // failed handshakes are no event
}

TEST_F(Relay, StopDuringBackoffMakesNoFurtherAttempt) {
  relay.script(RelayScript::refuse(503));
  auto limits = fast_limits();
  RelayRun run(ws_base(service), limits);
  run.args.limits.backoff_wait = [running = run.running](std::chrono::milliseconds) -> Task<> {
    running->store(false);
    co_return;
  };
  run.start();
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_EQ(run.page->events(), (std::vector<shell::fake::EmittedEvent>{{"level", "0"}}));
}

TEST_F(Relay, AttemptsThatCannotBeMadeEndTheRelayWithTheirText) {
  struct Case {
    std::string ws_base;
    std::optional<std::string> token_error;
    std::string event;
  } cases[] = {
      {ws_base(service), std::string("not signed in"), R"("session expired: not signed in")"},
      {"", std::nullopt, R"("bad ws url: relative URL without a base")"},
      {"ws://", std::nullopt, R"("bad ws url: empty host")"},
  };
  for (const auto& c : cases) {
    RelayRun run(c.ws_base);
    if (c.token_error) run.token_result = [e = *c.token_error] { return std::expected<std::string, std::string>(std::unexpected(e)); };
    run.start();
    ASSERT_TRUE(run.finished()) << c.event;
    EXPECT_EQ(run.page->events(),
              (std::vector<shell::fake::EmittedEvent>{{"relay-error", c.event}, {"level", "0"}}));
  }
  EXPECT_EQ(relay.connection_count(), 0u);
}

TEST_F(Relay, AnotherSchemeFailsEveryHandshake) {
  RelayRun run(fmt::format("ftp://127.0.0.1:{}", service.port()));
  auto attempts = std::make_shared<std::atomic<int>>(0);
  run.args.limits.backoff_wait = [attempts](std::chrono::milliseconds) -> Task<> {
    ++*attempts;
    co_return;
  };
  run.start();
  ASSERT_TRUE(eventually([&] { return *attempts >= 2; }));
  run.stop();
  ASSERT_TRUE(run.finished());
  EXPECT_NE(log().find("[relay] handshake FAILED: URL scheme is not supported: ftp\n"), std::string::npos);
  EXPECT_EQ(relay.connection_count(), 0u);
}

TEST_F(Relay, AnUnansweredUpgradeIsBoundedAndRetried) {
  relay.script(RelayScript::unanswered());
  auto limits = fast_limits();
  limits.handshake = 300ms;
  RelayRun run(ws_base(service), limits);
  run.start();
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 2); }));
  run.stop();
  ASSERT_TRUE(run.finished());
  EXPECT_TRUE(logged("[relay] handshake FAILED: websocket handshake error: The socket was closed due to a timeout")) << log();
}

// A look-up cannot be interrupted: a name server that never answers holds an attempt no
// longer than the handshake's bound.
TEST_F(Relay, AHungNameLookUpIsBoundedAndRetried) {
  test::HangingLookUp hanging;
  auto limits = fast_limits();
  limits.handshake = 300ms;
  RelayRun run(ws_base(service), limits);
  run.start();
  ASSERT_TRUE(eventually([&] { return hanging.started() >= 2; }));
  run.stop();
  ASSERT_TRUE(run.finished());
  EXPECT_TRUE(logged("[relay] handshake FAILED: dns error: no answer within the handshake's bound")) << log();
  EXPECT_EQ(relay.connection_count(), 0u);
}

TEST_F(Relay, ASilentPeerIsPingedAndOneThatStopsReadingIsLost) {
  relay.script(RelayScript().black_hole());
  auto limits = fast_limits();
  limits.idle = 600ms;
  limits.closing = 300ms;
  RelayRun run(ws_base(service), limits);
  run.start();
  // The black hole answers no ping: lost after the idle limit. The next peer reads and
  // answers, so pings keep it alive past several limits.
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 2) && cs[1].pings >= 4; }));
  EXPECT_EQ(relay.connection_count(), 2u);
  EXPECT_NE(log().find("[relay] read error: "), std::string::npos);
  run.stop();
  ASSERT_TRUE(run.finished());
}

TEST_F(Relay, TheClosingHandshakeIsBounded) {
  relay.script(RelayScript().black_hole());
  auto limits = fast_limits();
  limits.closing = 300ms;
  RelayRun run(ws_base(service), limits);
  run.start();
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 1); }));
  run.stop();
  EXPECT_TRUE(run.finished(5s));  // not the idle limit of 20 s
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST_F(Relay, AHandshakeThatEndsAfterTheStopClosesWithoutAudio) {
  auto gate = std::make_shared<test::Gate>();
  relay.script(RelayScript().upgrade_after(gate));
  RelayRun run(ws_base(service));
  run.start();
  ASSERT_TRUE(relay.wait_for_connections(1));
  run.send({1000, 2000});
  run.stop();
  gate->open();
  ASSERT_TRUE(run.finished());
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs[0].ended; }));
  const auto conn = relay.connections()[0];
  EXPECT_TRUE(conn.upgraded);
  EXPECT_TRUE(conn.messages.empty());
  EXPECT_EQ(conn.close_code, 1000);
  EXPECT_EQ(run.page->events(), (std::vector<shell::fake::EmittedEvent>{{"level", "0"}}));
}

TEST_F(Relay, AtMostAMinuteOfAudioWaitsForAConnection) {
  RelayRun run(ws_base(service));
  // 62 s queued before the first connection: the oldest 2 s are dropped.
  for (std::int16_t i = 0; i < 620; ++i) run.send(audio::AudioChunk(1600, i));
  run.start();
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return !cs.empty() && cs[0].binary_count() >= 600; }));
  run.stop();
  ASSERT_TRUE(run.finished());
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs[0].ended; }));
  const auto audio = relay.connections()[0].audio();
  ASSERT_EQ(audio.size(), 600u * 1600u);
  EXPECT_EQ(audio.front(), 20);
  EXPECT_EQ(audio.back(), 619);
  EXPECT_TRUE(logged("[relay] dropped 2000 ms of audio queued while disconnected"));
}

TEST_F(Relay, AnEndedSessionsRelayNeitherWritesNorEmits) {
  auto gate = std::make_shared<test::Gate>();
  relay.script(RelayScript()
                   .send(frame("transcript", R"(,"final":"mine")"))
                   .await_gate(gate)
                   .send(frame("transcript", R"(,"final":"stale")"))
                   .send(frame("error"))
                   .close(4000));
  RelayRun run(ws_base(service));
  run.start();
  ASSERT_TRUE(eventually([&] { return run.payloads("transcript").size() == 1; }));
  run.epoch->fetch_add(1);  // a local reset began: the relay's session has ended
  const auto events_then = run.page->events().size();
  gate->open();
  // Every frame of a connection is handled before the next connection is opened.
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 2); }));
  EXPECT_EQ(run.transcript->lock()->final_text, "mine");
  EXPECT_EQ(run.page->events().size(), events_then);  // no transcript, error or level event
  run.stop();
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.page->events().back(), (shell::fake::EmittedEvent{"level", "0"}));
}

TEST(RelayTls, TheSelfSignedServerIsRefusedUntilSslCertFileNamesIt) {
  test::SelfSignedTlsServer server;
  test::FakeRelay relay(server);
  relay.script(test::RelayScript().await_audio(1).send(frame("transcript", R"(,"final":"over tls")")));
  test::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  std::ofstream(cert) << server.certificate_pem();
  test::ScopedEnv env;
  env.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
  auto limits = fast_limits();
  // After the first refusal the next attempt's fresh context reads the variable.
  limits.backoff_wait = [&env, cert](std::chrono::milliseconds) -> Task<> {
    env.set("SSL_CERT_FILE", cert.string());
    co_return;
  };
  ::testing::internal::CaptureStderr();
  RelayRun run(fmt::format("wss://127.0.0.1:{}", server.port()), limits);
  run.start();
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 1); }));
  run.send({1, 2, 3});
  ASSERT_TRUE(eventually([&] { return run.transcript->lock()->final_text == "over tls"; }));
  run.stop();
  ASSERT_TRUE(run.finished());
  // The end of audio and the closing handshake, over TLS.
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs[0].ended; }));
  const auto conn = relay.connections()[0];
  EXPECT_EQ(conn.audio(), (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_EQ(conn.empty_binaries(), 1u);
  EXPECT_EQ(conn.close_code, 1000);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[relay] handshake FAILED: tls handshake error: certificate verify failed"), std::string::npos)
      << log;
  EXPECT_EQ(server.handshakes_started(), 2u);
  EXPECT_EQ(server.handshakes_completed(), 1u);
  EXPECT_EQ(server.last_server_name(), "");  // no SNI for an IP literal
}
