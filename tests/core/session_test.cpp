// The listening session against the fake service: start, heartbeat, settle, the exit
// settle, and listening with the relay (scripted capture devices, the fake relay).
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <limits>
#include <thread>

#include "base/json.hpp"
#include "core/audio_source.hpp"
#include "core/http/status_text.hpp"
#include "core/service_commands.hpp"
#include "core/tokens.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "relay/relay.hpp"
#include "service_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_relay.hpp"
#include "support/latch.hpp"

using namespace kw;
using namespace kw::core;
using namespace std::chrono_literals;
using shell::fake::EmittedEvent;
using test::eventually;
using test::Latch;
using test::RelayScript;
using test::Reply;
using test::run;

namespace {

using Events = std::vector<EmittedEvent>;

// The account events only: a relay that ended still sends its last level.
Events account_events(const Events& all) {
  Events out;
  // The order of the events is kept, so a test can still see that the balance came before the
  // pass.
  for (const auto& e : all)
    if (e.name == "balance" || e.name == "pass") out.push_back(e);
  return out;
}

// Here n counts from one: upgraded(cs, 2) looks at cs[1]. The size is compared first, so a
// connection that has not been opened yet reads as false and can be polled for.
bool upgraded(const std::vector<test::RelayConnection>& c, std::size_t n) {
  return c.size() >= n && c[n - 1].upgraded;
}

// The extra text is pasted in before the closing brace, so it has to be empty or begin with a
// comma. The default gives {"sessionId":"s1","balanceSeconds":120,"heartbeatIntervalSeconds":600};
// ten minutes between heartbeats keeps them out of a test that is not about them.
std::string start_body(std::string_view session_id, std::string_view extra = R"(,"heartbeatIntervalSeconds":600)") {
  return fmt::format(R"({{"sessionId":"{}","balanceSeconds":120{}}})", session_id, extra);
}

// Runs a task on the runtime without waiting for it.
template <class T>
std::future<T> spawn(Task<T> task) {
  // The coroutine runs on the runtime's executor while the test thread goes on. Its result, or an
  // exception it throws, is handed over by get() on the future.
  return asio::co_spawn(runtime().executor(), std::move(task), asio::use_future);
}

// Adds to the service fixture a relay, scripted capture devices and helpers that read back what a
// session left behind. A test scripts replies on the service, drives the core through its
// commands, then checks the requests, the page's events and the core's cells. The page and the
// service record across a whole test, so loops clear the page or count from a number taken
// beforehand.
class Sessions : public test::ServiceTest {
 protected:
  // The base goes first because it creates the core that the later lines write to.
  void SetUp() override {
    ServiceTest::SetUp();
    // The start request is expected to carry this value as its X-Device-Name.
    env.set("COMPUTERNAME", "TEST-PC");
    // One channel of 16-bit samples, which matches the int16 chunks that the drop test delivers.
    mic->set_config(platform::MicConfig{platform::MicSampleFormat::I16, "I16", 1, 16000});
    audio::use_capture_devices({loopback, mic, {}});
    core->audio_source.set(audio::AudioSource::Mic);
    // Short waits let a lost relay connection be replaced within milliseconds. With the maximum
    // equal to the first backoff, the wait does not grow over a run of failures, which the test
    // with twenty drops depends on to end in time.
    relay::RelayLimits limits;
    limits.tick = 20ms;
    limits.backoff_first = 1ms;
    limits.backoff_max = 1ms;
    relay::use_default_limits(limits);
    // The token set has an hour to go, so a test that wants a refresh signs in again with a few
    // seconds left.
    sign_in();
  }

  // The session is settled first, while the core, the relay and the devices still exist. The relay
  // limits are set outside the core and would carry over to the next test, so they are put back
  // before the base takes down its own part.
  void TearDown() override {
    // Nothing of a session outlives its test.
    run(settle_session(*core));
    relay::use_default_limits({});
    ServiceTest::TearDown();
  }

  // Returns the payloads of one event name in the order they were emitted. The list is a copy, so
  // events that arrive later do not change it.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : page->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  std::optional<std::string> recorded_session() {
    auto record = core->active_session.get();
    if (!record) return std::nullopt;
    return record->session_id;
  }

  // One cell at a time: the locks of one expression would be held together, in an order the
  // program's own code takes the other way round.
  bool listening() {
    // Each lock is a temporary that is gone at the end of its statement. The result is true if at
    // least one of the three cells is filled, so a false proves that sender, capture and relay are
    // all gone, while a true does not say which one is left.
    const bool sending = core->audio_tx.lock()->has_value();
    const bool capturing = core->audio_capture.lock()->has_value();
    const bool relaying = core->relay_running.lock()->has_value();
    return sending || capturing || relaying;
  }

  // The session ids of the requests to `target`, in order.
  std::vector<std::string> session_ids(std::string_view target) const {
    std::vector<std::string> ids;
    // The body is parsed without a check, so this is for targets whose requests carry a sessionId,
    // such as the heartbeat and the stop. A start is sent with an empty body and cannot be read
    // this way.
    for (const auto& r : service.requests())
      if (r.method == "POST" && r.target == target) ids.push_back(json::parse(r.body)->at("sessionId"));
    return ids;
  }

  // Starts answered "sess-1", "sess-2", ... with a heartbeat every second; the first answer
  // waits for `first_held`. Heartbeats keep the session going; stops are answered 200.
  void script_sessions(std::shared_ptr<test::Gate> first_held) {
    service.on("POST", "/session/start", [this, first_held](const test::RecordedRequest&) {
      // Sessions are numbered by the order in which their requests arrive, not by the order of the
      // answers. A first start held at the gate is therefore still sess-1, though sess-2 may be
      // answered before it.
      const int n = ++starts_answered;
      Reply reply = Reply::json(200, start_body(fmt::format("sess-{}", n), R"(,"heartbeatIntervalSeconds":1)"));
      // A null gate means that the first answer is not held either.
      if (n == 1 && first_held) reply.after(first_held);
      return reply;
    });
    // The balance is 7 here and 120 in a start's answer, so a test can tell from a balance event
    // which of the two it came from.
    service.on("POST", "/session/heartbeat", Reply::json(200, R"({"active":true,"balanceSeconds":7})"));
    service.on("POST", "/session/stop", Reply::empty(200));
  }

  // Waits for `n` more heartbeats than have come so far.
  bool more_heartbeats(std::size_t n) {
    // With three heartbeats so far and n at 2, this waits until the service has counted five.
    return service.wait_for("POST", "/session/heartbeat", service.count("POST", "/session/heartbeat") + n);
  }

  // Puts a session in place without a start request, a capture or a heartbeat, for tests of the
  // settle alone. The flag is shared with the record, so the caller can still see it lowered after
  // the record has been taken away.
  std::shared_ptr<std::atomic<bool>> put_record(std::string id) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    core->active_session.set(SessionRecord{std::move(id), alive});
    return alive;
  }

  // Built on the service, which is a member of the base class and so is constructed before the
  // relay and destroyed after it.
  test::FakeRelay relay{service};
  // Atomic because the reply handler raises it away from the test thread.
  std::atomic<int> starts_answered{0};
  std::shared_ptr<platform::fake::ScriptedLoopback> loopback = std::make_shared<platform::fake::ScriptedLoopback>();
  std::shared_ptr<platform::fake::ScriptedMic> mic = std::make_shared<platform::fake::ScriptedMic>();
};

}  // namespace

TEST_F(Sessions, AStartRecordsTheSessionAndStartsListening) {
  // The same core goes through both rounds, a plain start and then a takeover, so the second also
  // shows that a start works after a stop.
  for (const bool takeover : {false, true}) {
    service.on("POST", "/session/start", Reply::json(200, start_body("s1")));
    page->clear();
    // The value a start returns is the balance from the service's answer.
    ASSERT_EQ(run(start_session(*core, takeover)), 120);
    const auto request = service.requests().back();
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(request.header("Content-Type"));
    // Only the program's own headers are compared. Those the HTTP client adds for itself are left
    // out, so they cannot upset the exact list.
    std::vector<std::string> ours;
    for (const auto& [name, value] : request.headers)
      if (name.starts_with("X-") || name == "Authorization") ours.push_back(name);
    std::vector<std::string> expected{"Authorization", "X-Device-Id", "X-Device-Name"};
    // The list is compared in order, so the takeover header has to come last.
    if (takeover) expected.push_back("X-Session-Takeover");
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(request.header("X-Device-Id"), core->device_id);
    EXPECT_EQ(request.header("X-Device-Name"), "TEST-PC");
    if (takeover) {
      EXPECT_EQ(request.header("X-Session-Takeover"), "1");
    }
    // The answer has no passExpiresAt, and the page is told a pass of 0 all the same.
    EXPECT_EQ(account_events(page->events()), (Events{{"balance", "120"}, {"pass", "0"}}));
    EXPECT_EQ(recorded_session(), "s1");
    EXPECT_TRUE(mic->playing());
    // The start returns without waiting for the relay's connection, so it has to be awaited. The
    // count runs over the whole test: one after the first round, two after the second.
    ASSERT_TRUE(relay.wait_for_connections(takeover ? 2 : 1));
    run(stop_session(*core));
    EXPECT_FALSE(recorded_session());
    EXPECT_FALSE(listening());
    EXPECT_FALSE(mic->playing());
  }
}

// A 409 gives #active-elsewhere whatever its body. Another failure status passes on the service's
// own error text, even an empty one, or #session-failed if the body is not such JSON. A 200 that
// lacks a required field, or has one of the wrong type, is a bad response. All cases share one
// core, so the checks at the end cover every one of them.
TEST_F(Sessions, ARejectedStartChangesNothing) {
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::json(409, R"({"error":"elsewhere"})"), "#active-elsewhere"},
      {Reply::empty(409), "#active-elsewhere"},
      {Reply::json(500, R"({"error":"Out of minutes"})"), "Out of minutes"},
      {Reply::json(402, R"({"error":""})"), ""},
      {Reply::text(500, "<html>down</html>", "text/html"), "#session-failed"},
      {Reply::json(200, "not json"), "bad response: error decoding response body"},
      {Reply::json(200, R"({"sessionId":"s1"})"), "bad response: error decoding response body"},
      {Reply::json(200, R"({"sessionId":"s1","balanceSeconds":1,"heartbeatIntervalSeconds":"5"})"),
       "bad response: error decoding response body"},
  };
  for (const auto& c : cases) {
    service.on("POST", "/session/start", c.reply);
    EXPECT_EQ(run(start_session(*core, false)), std::unexpected(c.error)) << c.error;
  }
  // The connection is closed before a status arrives. What follows the prefix comes from the
  // transport and may differ between systems, so it is not compared.
  service.on("POST", "/session/start", Reply::close());
  const auto unsent = run(start_session(*core, false));
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().starts_with("network: ")) << unsent.error();
  // Without a token set the start fails with a message of its own.
  core->tokens->set(std::nullopt);
  EXPECT_EQ(run(start_session(*core, false)), std::unexpected(std::string("not signed in")));

  // These run after the last case, so a record, an event, a relay connection or a heartbeat left
  // by any of the failed starts would show here.
  EXPECT_FALSE(recorded_session());
  EXPECT_FALSE(listening());
  EXPECT_TRUE(page->events().empty());
  EXPECT_EQ(relay.connection_count(), 0u);
  EXPECT_EQ(service.count("POST", "/session/heartbeat"), 0u);
}

// A missing, null or unreadable date gives 0, and so does one half a millisecond before 1970, so
// the page gets no negative time. An offset is taken into account: 03:00 at +03:00 is midnight UTC
// on 1 January 2030, which is 1893456000 seconds and, in the milliseconds sent to the page,
// 1893456000000.
TEST_F(Sessions, PassIsZeroUnlessADateTimeAndBalanceComesFirst) {
  struct Case {
    std::string pass;  // the JSON after the other keys
    std::string millis;
  } cases[] = {
      {"", "0"},
      {R"(,"passExpiresAt":null)", "0"},
      {R"(,"passExpiresAt":"garbage")", "0"},
      {R"(,"passExpiresAt":"1969-12-31T23:59:59.9995Z")", "0"},
      {R"(,"passExpiresAt":"2030-01-01T03:00:00+03:00")", "1893456000000"},
  };
  for (const auto& c : cases) {
    service.on("POST", "/session/start", Reply::json(200, start_body("s1", R"(,"heartbeatIntervalSeconds":600)" + c.pass)));
    page->clear();
    ASSERT_TRUE(run(start_session(*core, false)));
    EXPECT_EQ(account_events(page->events()), (Events{{"balance", "120"}, {"pass", c.millis}})) << c.pass;
    // Each case starts from an idle core, so no case replaces the session of the one before.
    run(stop_session(*core));
  }
}

// An interval of zero or less must not make the heartbeat run without a pause. Both values are
// expected to give a first heartbeat about one second after the start.
TEST_F(Sessions, ASmallIntervalMeansASecond) {
  service.on("POST", "/session/heartbeat", Reply::json(200, R"({"active":true,"balanceSeconds":5})"));
  for (const char* interval : {"0", "-5"}) {
    service.on("POST", "/session/start",
               Reply::json(200, start_body("s1", std::string(R"(,"heartbeatIntervalSeconds":)") + interval)));
    // The count goes on from the round before, so the wait is for one more than this.
    const std::size_t before = service.count("POST", "/session/heartbeat");
    // The clock starts before the request, so the measured time is the start plus the interval.
    // The lower bound sits a little under a second to leave some slack.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(start_session(*core, false)));
    ASSERT_TRUE(service.wait_for("POST", "/session/heartbeat", before + 1));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 900ms) << interval;
    EXPECT_LT(elapsed, 9s) << interval;  // not the default of 10 s
    run(stop_session(*core));
  }
}

TEST_F(Sessions, AStartThatReplacesAnotherStopsWhatItReplaces) {
  service.on("POST", "/session/start", Reply::json(200, start_body("s1")));
  ASSERT_TRUE(run(start_session(*core, false)));
  // Taken now because the second start puts another record in this one's place. The shared flag
  // then still shows what became of the first session.
  const auto first = core->active_session.get()->alive;
  // The first relay connection has to be up before it is replaced, or the check that it ended
  // would prove nothing.
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 1); }));
  service.on("POST", "/session/start", Reply::json(200, start_body("s2")));
  ASSERT_TRUE(run(start_session(*core, false)));
  EXPECT_FALSE(first->load());
  EXPECT_EQ(recorded_session(), "s2");
  EXPECT_TRUE(core->active_session.get()->alive->load());
  // The capture and relay the second start replaced are stopped, not left running.
  EXPECT_EQ(mic->streams_dropped(), 1u);
  // The old connection closes in its own time, so this polls. It also requires that the new
  // connection has not been closed along with the old one.
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs.size() == 2 && cs[0].ended && !cs[1].ended; }));
}

// The heartbeat task is run directly, with no start and no record. A 403, 404 or 410 ends the
// session as "ended" with no account events. An answer with active false first reports its balance
// and pass, then ends as "balance"; the service's own endReason text does not reach the page.
TEST_F(Sessions, HeartbeatOutcomes) {
  struct Case {
    Reply reply;
    Events events;
  } cases[] = {
      {Reply::empty(404), {{"session-ended", R"("ended")"}}},
      {Reply::empty(403), {{"session-ended", R"("ended")"}}},
      {Reply::json(410, R"({"error":"gone"})"), {{"session-ended", R"("ended")"}}},
      {Reply::json(200, R"({"active":false,"endReason":"pass over","balanceSeconds":0})"),
       {{"balance", "0"}, {"pass", "0"}, {"session-ended", R"("balance")"}}},
  };
  for (const auto& c : cases) {
    service.on("POST", "/session/heartbeat", c.reply);
    page->clear();
    // Every round needs a new flag, because the task before has lowered its own.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    spawn_heartbeat(*core, "s1", 20ms, alive);
    // The flag and the events are awaited separately, so the test does not depend on which of them
    // comes first.
    ASSERT_TRUE(eventually([&] { return !alive->load(); }));
    ASSERT_TRUE(eventually([&] { return page->events().size() >= c.events.size(); }));
    EXPECT_EQ(page->events(), c.events);
  }
  // No start was sent and the token is fresh, so the first request recorded is a heartbeat.
  const auto request = service.requests().front();
  EXPECT_EQ(request.body, R"({"sessionId":"s1"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.header("X-Device-Id"), core->device_id);
}

// Each case fails twice and is then answered. Two failures stay below the limit of six, so the
// session has to survive. The cases cover unreadable answers, broken or silent connections, and
// the statuses 408, 429 and 5xx, which are treated as passing trouble.
TEST_F(Sessions, AFailedHeartbeatIsRetriedAtTheNextInterval) {
  use_timeouts(100ms, 100ms);  // a reply that never comes, or stops halfway, fails at this bound
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"not JSON", Reply::json(200, "not json")},
      {"a required field missing", Reply::json(200, R"({"balanceSeconds":5})")},
      {"a field of the wrong type", Reply::json(200, R"({"active":"yes","balanceSeconds":5})")},
      {"empty", Reply::empty(200)},
      {"truncated", Reply::truncated(200, R"({"active":true,"bal)", 64)},
      {"bad UTF-8", Reply::json(200, "{\"active\":true,\"balanceSeconds\":5,\"endReason\":\"\xC3\x28\"}")},
      {"headers, then silence", Reply::chunked(200, {R"({"active":tr)"}, 0ms, false)},
      {"no reply", Reply::never()},
      {"closed before the status", Reply::close()},
      {"408", Reply::empty(408)},
      {"429", Reply::json(429, R"({"error":"slow down"})")},
      {"500", Reply::empty(500)},
      {"502", Reply::text(502, "<html>bad gateway</html>", "text/html")},
      {"503", Reply::empty(503)},
      {"504", Reply::empty(504)},
  };
  ::testing::internal::CaptureStderr();
  int n = 0;
  for (const auto& c : cases) {
    // Each case beats for a session of its own: a late beat of the case before gets the answer.
    const std::string body = fmt::format(R"({{"sessionId":"case-{}"}})", ++n);
    // Held through a shared pointer because the handler keeps using it after this turn of the
    // loop, until the next case replaces the handler.
    auto failed_beats = std::make_shared<std::atomic<int>>(0);
    service.on("POST", "/session/heartbeat", [body, failed_beats, reply = c.reply](const test::RecordedRequest& r) {
      // The body is compared first, so a late beat from another case is not counted. The first two
      // beats of this case get the failing reply; the third and later ones get the good one.
      if (r.body == body && ++*failed_beats <= 2) return reply;
      return Reply::json(200, R"({"active":true,"balanceSeconds":5})");
    });
    // And a page of its own: the task of the case before may still emit what its last beat
    // brought, through the handle it took when it started.
    page = std::make_shared<shell::fake::RecordingAppHandle>();
    // This has to come before the heartbeat is spawned, since the task keeps the page it finds
    // when it starts.
    core::attach_app(*core, page);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    spawn_heartbeat(*core, fmt::format("case-{}", n), 20ms, alive);
    const bool answered_later = eventually([&] { return !page->events().empty(); });
    // The task is stopped before anything is judged, so a case that failed does not go on beating
    // during the next one.
    alive->store(false);
    EXPECT_TRUE(answered_later) << c.name << ": no heartbeat after the failed one";
    if (!answered_later) continue;
    // Nothing was emitted for the failed beats: the first event is already the balance from the
    // good answer.
    EXPECT_EQ(page->events().front(), (EmittedEvent{"balance", "5"})) << c.name;
    // Two failed beats and the one that was answered make three; more may have come since.
    EXPECT_GE(failed_beats->load(), 3) << c.name;
    for (const auto& e : page->events()) EXPECT_NE(e.name, "session-ended") << c.name;
  }
  // The capture spans the whole loop, so the log holds the lines of every case. The first line
  // looked for belongs to the 503 case, the second to the cases with an unreadable 200.
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[session] heartbeat failed (503 Service Unavailable); 1 of 6 in a row\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[session] heartbeat failed (bad response: error decoding response body); 2 of 6 in a row\n"),
            std::string::npos);
}

TEST_F(Sessions, FailedHeartbeatsInARowEndTheSessionAsLost) {
  // Five fail, one is answered, then six fail: the count starts again after an answer.
  auto calls = std::make_shared<std::atomic<int>>(0);
  service.on("POST", "/session/heartbeat", [calls](const test::RecordedRequest&) {
    const int n = ++*calls;
    // The limit is 6, so calls 1 to 5 fail and call 6 is answered, one failure short of the end.
    // Calls 7 to 12 then make up a full run of six.
    if (n == heartbeat_failures_allowed) return Reply::json(200, R"({"active":true,"balanceSeconds":5})");
    // Refused and unreadable answers take turns, which shows that both kinds add to the same
    // count.
    return n % 2 ? Reply::empty(503) : Reply::json(200, "not json");
  });
  ::testing::internal::CaptureStderr();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  spawn_heartbeat(*core, "s1", 20ms, alive);
  // The events are awaited as well as the flag. Both results are kept until the log has been
  // collected, because a failed assertion leaves the test at once and the capture would stay open.
  const bool ended = eventually([&] { return !alive->load(); }) && eventually([&] { return page->events().size() >= 3; });
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  // The balance and pass come from the one answered beat. The eleven failures add nothing until
  // the last of them ends the session as "lost".
  EXPECT_EQ(page->events(), (Events{{"balance", "5"}, {"pass", "0"}, {"session-ended", R"("lost")"}}));
  // Five failures, one answer and six failures make 12 calls. A thirteenth would mean that the
  // task went on after giving up.
  EXPECT_EQ(calls->load(), 2 * heartbeat_failures_allowed);
  EXPECT_EQ(heartbeat_failures_allowed, 6);  // the bound the README names
  EXPECT_NE(log.find("; 6 of 6 in a row\n[session] heartbeat: the service stopped answering; session given up\n"),
            std::string::npos)
      << log;
}

TEST_F(Sessions, AnActiveHeartbeatGoesOnAndAnUnsentOneIsRetriedSilently) {
  std::atomic<int> calls{0};
  service.on("POST", "/session/heartbeat", [&](const test::RecordedRequest&) {
    // The first two beats lose their connection before a status, and from the third on they are
    // answered.
    return ++calls <= 2 ? Reply::close() : Reply::json(200, R"({"active":true,"balanceSeconds":5})");
  });
  auto alive = std::make_shared<std::atomic<bool>>(true);
  spawn_heartbeat(*core, "s1", 20ms, alive);
  // An answered beat emits a balance and a pass, so four events mean two answered beats.
  ASSERT_TRUE(eventually([&] { return page->events().size() >= 4; }));
  alive->store(false);
  const auto events = page->events();
  // More beats may have been answered before the flag was lowered, so only the first four events
  // are compared. They begin with a balance, so the two lost beats told the page nothing.
  EXPECT_EQ(std::vector<EmittedEvent>(events.begin(), events.begin() + 4),
            (Events{{"balance", "5"}, {"pass", "0"}, {"balance", "5"}, {"pass", "0"}}));
  EXPECT_GE(calls, 4);
}

// A refresh that fails for a passing reason is no reason to end a session. The beat goes out with
// the old access token, which the service here still accepts, and the next beat tries the refresh
// again.
TEST_F(Sessions, AHeartbeatWhoseRefreshFailsGoesOnWithTheHeldToken) {
  use_timeouts(100ms, 100ms);
  service.on("POST", "/session/heartbeat", Reply::json(200, R"({"active":true,"balanceSeconds":5})"));
  struct Case {
    std::string name;
    Reply refresh;
  } cases[] = {
      {"503", Reply::json(503, R"({"error":"maintenance"})")},
      {"500", Reply::empty(500)},
      {"429", Reply::empty(429)},
      {"closed before the status", Reply::close()},
      {"no reply", Reply::never()},
      {"unreadable", Reply::json(200, "not json")},
  };
  for (const auto& c : cases) {
    sign_in(10s);  // stale: every heartbeat asks for a refresh first
    service.on("POST", "/auth/refresh", c.refresh);
    page->clear();
    // This count and the next are taken before the task starts, so the checks below look at this
    // case's requests alone.
    const std::size_t refreshes = service.count("POST", "/auth/refresh");
    const std::size_t requests = service.requests().size();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    spawn_heartbeat(*core, "s1", 20ms, alive);
    const bool beat_twice = eventually([&] { return page->events().size() >= 4; });
    alive->store(false);
    ASSERT_TRUE(beat_twice) << c.name;
    for (const auto& e : page->events()) EXPECT_NE(e.name, "session-ended") << c.name;
    // Four events stand for two answered beats, and each of those asked for a refresh first.
    EXPECT_GE(service.count("POST", "/auth/refresh"), refreshes + 2) << c.name << ": tried again at each beat";
    const auto all = service.requests();
    // Starts at the first request recorded since this case began; the refresh requests in between
    // are passed over.
    for (std::size_t i = requests; i < all.size(); ++i)
      if (all[i].target == "/session/heartbeat") EXPECT_EQ(all[i].header("Authorization"), "Bearer access-1") << c.name;
    EXPECT_EQ(held_access(), "access-1");
  }
  // Once the service can refresh again, the next heartbeat goes with the new token.
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  spawn_heartbeat(*core, "s1", 20ms, alive);
  // The new token expires in 2999, so it is not stale, and later beats go straight to the service
  // with it. The last request therefore settles into the expected form and can be polled for.
  const bool refreshed = eventually([&] {
    const auto all = service.requests();
    return all.back().target == "/session/heartbeat" && all.back().header("Authorization") == "Bearer access-2";
  });
  alive->store(false);
  EXPECT_TRUE(refreshed);
}

// A 400, 401 or 403 on the refresh means that the sign-in itself is refused. Unlike the failures
// in the test before, this removes the tokens from memory and from the credential store, and the
// session ends as "auth".
TEST_F(Sessions, ARefusedSignInEndsTheHeartbeatAndSignsOut) {
  for (const std::uint16_t status : {std::uint16_t{400}, std::uint16_t{401}, std::uint16_t{403}}) {
    // Signed in anew each round, as the round before removed both the held and the stored token.
    sign_in(10s);
    store_refresh("refresh-1");
    service.on("POST", "/auth/refresh", Reply::json(status, R"({"error":"refresh token revoked"})"));
    page->clear();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    spawn_heartbeat(*core, "s1", 20ms, alive);
    ASSERT_TRUE(eventually([&] { return !alive->load(); }));
    ASSERT_TRUE(eventually([&] { return page->events().size() >= 2; }));
    // The order is fixed: the page hears that it is signed out before it hears that the session
    // ended.
    EXPECT_EQ(page->events(), (Events{{"signed-out", "null"}, {"session-ended", R"("auth")"}})) << status;
    EXPECT_FALSE(core->tokens->get());
    EXPECT_FALSE(stored_refresh());
  }
  // The refresh comes before the beat, so once it is refused no heartbeat is sent at all, in any
  // of the three rounds.
  EXPECT_EQ(service.count("POST", "/session/heartbeat"), 0u);
}

TEST_F(Sessions, AHeartbeatRefusedForItsTokenRefreshesItAndGoesOn) {
  // The held token has an hour to go by its expiry, but the service no longer takes it.
  service.on("POST", "/session/heartbeat", [](const test::RecordedRequest& r) {
    // The reply depends on the token alone, so the beat can be answered only after a refresh has
    // brought access-2.
    if (r.header("Authorization") == "Bearer access-2") return Reply::json(200, R"({"active":true,"balanceSeconds":5})");
    return Reply::json(401, R"({"error":"token expired"})");
  });
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  spawn_heartbeat(*core, "s1", 20ms, alive);
  const bool answered = eventually([&] { return page->events().size() >= 2; });
  alive->store(false);
  ASSERT_TRUE(answered);
  EXPECT_EQ(page->events().front(), (EmittedEvent{"balance", "5"}));
  for (const auto& e : page->events()) EXPECT_NE(e.name, "session-ended");
  // One 401 led to one refresh, and the beats after it used the new token without asking again.
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(held_access(), "access-2");
}

// An absent stop reply means that no request is expected: there is either no record to settle or
// no token to send. The other cases show that a 404 counts as settled just like a 200, while a
// lost connection is logged as a failure.
TEST_F(Sessions, SettleLogLines) {
  struct Case {
    bool recorded;
    bool signed_in;
    std::optional<Reply> stop;
    std::string log;  // a line ending in ": " is matched as a prefix
  } cases[] = {
      {false, true, std::nullopt, "[session] stop: no active session (no-op)\n"},
      {true, false, std::nullopt,
       "[session] stop: settling s1\n[session] stop: no token, skipping settle: not signed in\n"},
      {true, true, Reply::empty(404), "[session] stop: settling s1\n[session] stop: settled (404 Not Found)\n"},
      {true, true, Reply::json(200, "{}"), "[session] stop: settling s1\n[session] stop: settled (200 OK)\n"},
      {true, true, Reply::close(), "[session] stop: settling s1\n[session] stop: settle failed: "},
  };
  for (const auto& c : cases) {
    std::shared_ptr<std::atomic<bool>> alive;
    if (c.recorded) alive = put_record("s1");
    if (c.signed_in) sign_in();
    else core->tokens->set(std::nullopt);
    // A reply from an earlier case stays in place otherwise, which does not matter because such a
    // case must send nothing.
    if (c.stop) service.on("POST", "/session/stop", *c.stop);
    const std::size_t stops = service.count("POST", "/session/stop");
    ::testing::internal::CaptureStderr();
    // The stop reports success in every case, even when the service could not be told.
    EXPECT_EQ(run(stop_session(*core)), nullptr);
    const auto log = ::testing::internal::GetCapturedStderr();
    if (c.log.ends_with(": ")) {
      EXPECT_TRUE(log.starts_with(c.log)) << log;
    } else {
      EXPECT_EQ(log, c.log);
    }
    // The record is gone and its flag lowered whatever came of the request, so a failed settle
    // does not leave a session that looks alive.
    EXPECT_FALSE(recorded_session());
    if (alive) {
      EXPECT_FALSE(alive->load());
    }
    EXPECT_EQ(service.count("POST", "/session/stop"), stops + (c.stop ? 1 : 0));
  }
  // The last request is the one whose connection was closed. The service had read it by then, so
  // its body and headers can still be checked.
  const auto request = service.requests().back();
  EXPECT_EQ(request.body, R"({"sessionId":"s1"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.header("X-Device-Id"), core->device_id);
  // There were no shots to clear, and the stop itself emits nothing.
  EXPECT_TRUE(page->events().empty());
}

TEST_F(Sessions, TheLocalResetClearsWhatTheAnswerPathHeld) {
  // Each cell is given something to lose, so the checks below can tell a reset from a cell that
  // was empty all along.
  core->shot_queue->lock()->shots.push_back(QueuedShot{{1, 2, 3}, std::chrono::steady_clock::now(), 1});
  core->pending_answer->set(AnswerRequest{"parked", std::nullopt, std::nullopt});
  core->live_transcript->set(TranscriptState{"heard", "part", "asked", 5});
  ::testing::internal::CaptureStderr();
  // There is no session here, so the reset has to run on its own and not as part of settling one.
  run(stop_session(*core));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[session] stop: no active session (no-op)\n");
  // Only the shots are announced to the page; the parked answer and the transcript are cleared
  // without an event.
  EXPECT_EQ(page->events(), (Events{{"shots-cleared", "null"}}));
  EXPECT_TRUE(core->shot_queue->lock()->shots.empty());
  EXPECT_FALSE(core->pending_answer->get());
  const auto transcript = core->live_transcript->get();
  // The joined text is empty only if all three parts are.
  EXPECT_EQ(transcript.final_text + transcript.partial_text + transcript.asked_partial, "");
  EXPECT_EQ(transcript.fresh_from, 0u);
  run(stop_session(*core));  // a second stop finds nothing to clear
  EXPECT_EQ(page->events().size(), 1u);
}

TEST_F(Sessions, AStopWhoseRefreshFailsStillTellsTheService) {
  put_record("s1");
  // Ten seconds left counts as stale, so the stop asks for a refresh before it is sent.
  sign_in(10s);
  service.on("POST", "/auth/refresh", Reply::empty(503));
  service.on("POST", "/session/stop", Reply::empty(200));
  ::testing::internal::CaptureStderr();
  run(stop_session(*core));
  const auto log = ::testing::internal::GetCapturedStderr();
  // Only the end of the log is compared, which leaves room for lines logged before the outcome.
  EXPECT_TRUE(log.ends_with("[session] stop: settled (200 OK)\n")) << log;
  ASSERT_EQ(service.count("POST", "/session/stop"), 1u);
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer access-1");
}

TEST_F(Sessions, TwoSettlesAtOnceSendOneStop) {
  // The gate keeps the first stop unanswered, so the two settles can overlap. The record is taken
  // out before the request is sent, so whichever settle comes second finds none and logs that it
  // had nothing to do.
  auto gate = std::make_shared<test::Gate>();
  service.on("POST", "/session/stop", Reply::empty(200).after(gate));
  put_record("s1");
  ::testing::internal::CaptureStderr();
  auto first = spawn(settle_session(*core));
  auto second = spawn(settle_session(*core));
  ASSERT_TRUE(service.wait_for("POST", "/session/stop", 1));
  gate->open();
  first.get();
  second.get();
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(service.count("POST", "/session/stop"), 1u);
  EXPECT_NE(log.find("[session] stop: no active session (no-op)\n"), std::string::npos);
  EXPECT_NE(log.find("[session] stop: settled (200 OK)\n"), std::string::npos);
}

TEST_F(Sessions, SignOutStopsTheSessionBeforeItSignsOut) {
  put_record("s1");
  service.on("POST", "/session/stop", Reply::empty(200));
  service.on("POST", "/auth/logout", Reply::empty(204));
  ASSERT_TRUE(run(logout(*core)));
  std::vector<std::string> targets;
  for (const auto& r : service.requests()) targets.push_back(r.target);
  // The stop needs the access token that signing out gives up, so it has to be sent first.
  EXPECT_EQ(targets, (std::vector<std::string>{"/session/stop", "/auth/logout"}));
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer access-1");
}

TEST_F(Sessions, ExitWhileTheServiceNeverAnswersTheStop) {
  service.on("POST", "/session/start", Reply::json(200, start_body("s1")));
  // The stop is answered only after the exit has given up on it: a settle still running
  // would then log its outcome before it lets the connection go.
  auto held = std::make_shared<test::Gate>();
  // The live stream lets the test see when the client lets go of the connection, which is the sign
  // that the abandoned request is over.
  auto answer = std::make_shared<test::LiveStream>();
  service.on("POST", "/session/stop", Reply::live(200, answer).after(held));
  ASSERT_TRUE(run(start_session(*core, false)));
  // The relay must be up before the exit, so that there is something for the exit to stop.
  ASSERT_TRUE(relay.wait_for_connections(1));
  ::testing::internal::CaptureStderr();
  constexpr auto deadline = 1s;
  const auto started = std::chrono::steady_clock::now();
  // True means that the deadline passed before the settle was done.
  EXPECT_TRUE(run_exit_settle(*core, deadline));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, deadline);
  EXPECT_LT(elapsed, deadline + 5s);  // gave up at the deadline, not waited on
  // The local side is down although the service never answered: clearing the record and stopping
  // the capture do not wait for the reply.
  EXPECT_FALSE(recorded_session());
  EXPECT_FALSE(listening());
  EXPECT_FALSE(mic->playing());
  EXPECT_EQ(service.count("POST", "/session/stop"), 1u);
  held->open();
  // This wait comes before the log is read. If the settle were still running, its outcome line
  // would be in the log by the time the connection closed.
  EXPECT_TRUE(answer->wait_closed());  // the abandoned request's connection is gone
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[session] stop: settling s1\n"), std::string::npos);
  EXPECT_EQ(log.find("[session] stop: settle failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("[session] stop: settled"), std::string::npos) << log;
}

// An exit while the microphone's stop never returns (a wedged sound server), alone or under
// a source swap that holds the capture's cell while it stops the old capture: the service is
// told while the capture stops, and the exit ends at its deadline without the capture.
TEST_F(Sessions, AnExitWhoseCaptureNeverStopsEndsAtTheDeadline) {
  service.on("POST", "/session/start", Reply::json(200, start_body("s1")));
  service.on("POST", "/session/stop", Reply::empty(200));
  // The same core goes through both rounds, so the second start also shows that the first exit
  // left nothing that blocks a new session.
  for (const bool swapping : {false, true}) {
    SCOPED_TRACE(swapping ? "under a source swap" : "alone");
    ASSERT_TRUE(run(start_session(*core, false)));
    ASSERT_TRUE(mic->wait_until_playing(10s));
    // A new latch for every round, since the one before has already been released.
    auto held = std::make_shared<Latch>();
    mic->on_stream_drop([held] { held->arrive_and_wait(); });
    std::future<std::expected<void, std::string>> swap;
    if (swapping) {
      swap = spawn(set_audio_source(*core, "mic"));
      ASSERT_TRUE(held->wait_arrived());  // the swap holds the cell while the stop hangs
    }
    const auto stops_before = service.count("POST", "/session/stop");
    ::testing::internal::CaptureStderr();
    constexpr auto deadline = 300ms;
    // Run on another thread because this one has to release the latch. If the exit waited for the
    // capture here, neither would ever go on.
    auto exited = std::async(std::launch::async, [&] { return run_exit_settle(*core, deadline); });
    // Far more than the deadline: without a bound the exit waits as long as the stop is held.
    const bool ended = exited.wait_for(deadline + 5s) == std::future_status::ready;
    const bool told = service.wait_for("POST", "/session/stop", stops_before + 1);
    // Released before the results are fetched or judged. Otherwise an exit that waits for the
    // capture would block the get() below and hang the test instead of failing it.
    held->release();
    const bool timed_out = exited.get();
    if (swap.valid()) EXPECT_TRUE(swap.get());
    // The hook is removed so that later stops, in the next round or in the teardown, are not held.
    mic->on_stream_drop({});
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(told);
    EXPECT_TRUE(timed_out);
    EXPECT_NE(log.find("[session] stop: settled (200 OK)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[exit] the capture has not stopped by the deadline; not waited for\n"), std::string::npos)
        << log;
    EXPECT_FALSE(recorded_session());
    // The exit returned while the capture was still stopping, so its cell may be emptied a little
    // later.
    EXPECT_TRUE(eventually([&] { return !listening(); }));
  }
}

TEST_F(Sessions, AnExitWaitsForACaptureThatStopsBeforeTheDeadline) {
  // The microphone's stop is held until the service has been told: the exit waits for it.
  service.on("POST", "/session/start", Reply::json(200, start_body("s1")));
  service.on("POST", "/session/stop", Reply::empty(200));
  ASSERT_TRUE(run(start_session(*core, false)));
  ASSERT_TRUE(mic->wait_until_playing(10s));
  auto held = std::make_shared<Latch>();
  mic->on_stream_drop([held] { held->arrive_and_wait(); });
  ::testing::internal::CaptureStderr();
  // The deadline is far beyond what the test needs, so a normal end can only come from the capture
  // having stopped.
  auto exited = std::async(std::launch::async, [&] { return run_exit_settle(*core, 10s); });
  ASSERT_TRUE(held->wait_arrived());
  // The stop request arrives while the capture is still held, so the two run side by side and not
  // one after the other.
  const bool told_while_held = service.wait_for("POST", "/session/stop", 1);
  // A timeout here means that the exit had not returned 100 ms after the service was told; what it
  // still waited for was the microphone.
  const bool waited_for_the_capture = exited.wait_for(100ms) == std::future_status::timeout;
  held->release();
  const bool timed_out = exited.get();
  mic->on_stream_drop({});
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(told_while_held);
  EXPECT_TRUE(waited_for_the_capture);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(mic->streams_dropped(), 1u);
  // An exit in good time logs no line of its own.
  EXPECT_EQ(log.find("[exit]"), std::string::npos) << log;
  EXPECT_NE(log.find("[session] stop: settled (200 OK)\n"), std::string::npos) << log;
}

TEST_F(Sessions, ExitWhileTheRefreshHangsFreesTheRefreshLock) {
  put_record("s1");
  // The stale token makes the settle ask for a refresh, so that is where it hangs and the stop
  // request is not reached.
  sign_in(10s, "stale-access", "refresh-1");
  // The refresh is answered only after the exit has given up on it (see above).
  auto held = std::make_shared<test::Gate>();
  auto answer = std::make_shared<test::LiveStream>();
  service.on("POST", "/auth/refresh", Reply::live(200, answer).after(held));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_exit_settle(*core, 300ms));
  ASSERT_TRUE(service.wait_for("POST", "/auth/refresh", 1));
  held->open();
  EXPECT_TRUE(answer->wait_closed());
  const auto log = ::testing::internal::GetCapturedStderr();
  // The whole log is compared: the settle began, and neither an outcome nor a missing token was
  // logged after it was abandoned.
  EXPECT_EQ(log, "[session] stop: settling s1\n");
  EXPECT_EQ(held_access(), "stale-access");
  // The refresh was abandoned: the next caller refreshes at once.
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  // The deadline makes the test fail instead of hang if the abandoned refresh still held its lock.
  auto token = run(with_deadline(access_token(*core), std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "access-2");
}

TEST_F(Sessions, ExitWithNoSessionIsQuick) {
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  // With nothing to settle, the exit returns false well before its default deadline.
  EXPECT_FALSE(run_exit_settle(*core));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[session] stop: no active session (no-op)\n");
}

TEST_F(Sessions, AStopDuringTheStartRequestLeavesNothingListening) {
  auto held = std::make_shared<test::Gate>();
  script_sessions(held);
  auto start = spawn(start_session(*core, false));
  // The start is now on its way but has no record yet, so the stop that follows finds no session
  // to settle.
  ASSERT_TRUE(service.wait_for("POST", "/session/start", 1));
  run(stop_session(*core));
  held->open();
  // The caller still gets the balance from the answer, although the session is given up at once.
  EXPECT_EQ(start.get(), 120);
  EXPECT_FALSE(recorded_session());
  EXPECT_FALSE(listening());
  EXPECT_FALSE(mic->playing());
  // The session the service opened for it is stopped, without a word to the page.
  ASSERT_TRUE(service.wait_for("POST", "/session/stop", 1));
  EXPECT_EQ(session_ids("/session/stop"), std::vector<std::string>{"sess-1"});
  EXPECT_TRUE(page->events().empty());

  // A later start goes its own way, and its heartbeats are the only ones.
  ASSERT_TRUE(run(start_session(*core, false)));
  // Two further heartbeats give a wrongly started sess-1 time to show up among the ids checked
  // below.
  ASSERT_TRUE(more_heartbeats(2));
  ASSERT_EQ(recorded_session(), "sess-2");
  EXPECT_TRUE(core->active_session.get()->alive->load());
  EXPECT_TRUE(mic->playing());
  for (const auto& id : session_ids("/session/heartbeat")) EXPECT_EQ(id, "sess-2");
  // The one connection belongs to the second start; the first never got as far as the relay.
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST_F(Sessions, AStartAnsweredAfterANewerStartLeavesTheNewerSessionItsHeartbeatAndStop) {
  auto held = std::make_shared<test::Gate>();
  script_sessions(held);
  auto late = spawn(start_session(*core, false));
  ASSERT_TRUE(service.wait_for("POST", "/session/start", 1));
  run(stop_session(*core));
  ASSERT_TRUE(run(start_session(*core, false)));  // sess-2
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 1); }));
  // This removes the balance of 120 that sess-2's own start emitted. If a 120 turned up later, it
  // would come from the late start.
  page->clear();
  held->open();  // sess-1's answer comes last
  EXPECT_EQ(late.get(), 120);
  ASSERT_TRUE(service.wait_for("POST", "/session/stop", 1));
  // The late answer makes the start stop the session it opened, by that session's own id, and
  // leave the recorded one alone.
  EXPECT_EQ(session_ids("/session/stop"), std::vector<std::string>{"sess-1"});

  ASSERT_TRUE(more_heartbeats(2));
  ASSERT_EQ(recorded_session(), "sess-2");
  EXPECT_TRUE(core->active_session.get()->alive->load());
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_FALSE(relay.connections()[0].ended);
  run(stop_session(*core));
  // The order shows that sess-2 was stopped just now, by the user's stop, and not earlier by the
  // late start.
  EXPECT_EQ(session_ids("/session/stop"), (std::vector<std::string>{"sess-1", "sess-2"}));
  const auto beats = session_ids("/session/heartbeat");
  EXPECT_FALSE(beats.empty());
  for (const auto& id : beats) EXPECT_EQ(id, "sess-2");
  // The late start told the page nothing: what it heard came from sess-2's heartbeats.
  for (const auto& balance : payloads("balance")) EXPECT_EQ(balance, "7");
}

TEST_F(Sessions, AStopTakesItsSessionBeforeItWaitsForTheLocalReset) {
  script_sessions(nullptr);
  ASSERT_TRUE(run(start_session(*core, false)));  // sess-1
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 1); }));
  // Declared outside the block because its result may be fetched only after the lock is released;
  // a get() inside would wait for ever.
  std::future<std::expected<std::nullptr_t, std::string>> stop;
  {
    // The reset stops the relay, then waits for this lock; a start completes meanwhile.
    auto held = core->pending_answer->lock();
    stop = spawn(stop_session(*core));
    // Once the relay has ended, the stop is known to be in its local reset, with the lock below
    // still ahead of it.
    ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs[0].ended; }));
    ASSERT_TRUE(run(start_session(*core, false)));  // sess-2
  }
  EXPECT_EQ(stop.get(), nullptr);
  // The stop had taken sess-1 from the record before it waited. Had it read the record afterwards,
  // it would have found sess-2 and stopped that.
  EXPECT_EQ(session_ids("/session/stop"), std::vector<std::string>{"sess-1"});
  ASSERT_EQ(recorded_session(), "sess-2");
  EXPECT_TRUE(core->active_session.get()->alive->load());
  // The rest of the reset ran after the second start was complete, and it must not have taken that
  // session's capture or relay down.
  EXPECT_TRUE(listening());
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 2); }));
  EXPECT_FALSE(relay.connections()[1].ended);
}

TEST_F(Sessions, AStopDuringTheCaptureStartUpLeavesNothingListening) {
  Latch latch;
  // Holds the start inside the opening of the microphone, after the service has answered but
  // before the capture runs.
  mic->on_device_request([&latch] { latch.arrive_and_wait(); });
  service.on("POST", "/session/start", Reply::json(200, start_body("s1")));
  auto start = spawn(start_session(*core, false));
  ASSERT_TRUE(latch.wait_arrived());
  run(stop_session(*core));
  latch.release();
  EXPECT_EQ(start.get(), 120);
  EXPECT_FALSE(listening());
  EXPECT_FALSE(mic->playing());
  EXPECT_EQ(mic->streams_dropped(), 1u);  // started, then stopped again
  // The start noticed the stop before it went on to open the relay.
  EXPECT_EQ(relay.connection_count(), 0u);
}

TEST_F(Sessions, ALateHeartbeatOrFrameOfAnEndedSessionReachesNoLaterOne) {
  // One gate holds both late arrivals, the 404 for s1's heartbeat and the old transcript, so they
  // are let loose together once s2 is running.
  auto gate = std::make_shared<test::Gate>();
  std::atomic<int> starts{0};
  service.on("POST", "/session/start", [&](const test::RecordedRequest&) {
    return Reply::json(200, start_body(++starts == 1 ? "s1" : "s2", R"(,"heartbeatIntervalSeconds":1)"));
  });
  service.on("POST", "/session/heartbeat", [&](const test::RecordedRequest& r) {
    if (r.body == R"({"sessionId":"s1"})") return Reply::empty(404).after(gate);
    return Reply::json(200, R"({"active":true,"balanceSeconds":7})");
  });
  relay.script(RelayScript().await_gate(gate).send(R"({"type":"transcript","final":"old"})").confirm());
  ASSERT_TRUE(run(start_session(*core, false)));
  ASSERT_TRUE(relay.wait_for_connections(1));
  ASSERT_TRUE(service.wait_for("POST", "/session/heartbeat", 1));  // s1's, held at the gate
  run(stop_session(*core));
  ASSERT_TRUE(run(start_session(*core, false)));
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs.size() == 2 && cs[1].upgraded; }));
  // Cleared before the gate opens, so that every event seen from here on came after s2 was in
  // place.
  page->clear();
  gate->open();
  // s2's own heartbeat is answered a second later: by then s1's 404 has long arrived.
  ASSERT_TRUE(eventually([&] { return !payloads("balance").empty(); }));
  EXPECT_TRUE(payloads("session-ended").empty());
  for (const auto& t : payloads("transcript")) EXPECT_EQ(t.find("old"), std::string::npos) << t;
  EXPECT_EQ(core->live_transcript->lock()->final_text, "");
  EXPECT_EQ(recorded_session(), "s2");
  EXPECT_TRUE(core->active_session.get()->alive->load());
}

TEST_F(Sessions, TwentyDropsLoseNoTranscriptAndNoAudioIsSentTwice) {
  constexpr int drops = 20;
  for (int k = 0; k < drops; ++k) {
    // Each connection ends right after its final, while audio keeps coming: the final is
    // still on its way when the drop (a close frame, a TCP close or a reset) fails a send.
    RelayScript script;
    script.await_audio(3).send(fmt::format(R"({{"type":"transcript","finalDelta":"w{}"}})", k));
    // The three kinds of drop take turns: connections 0, 3, 6 and so on get a close frame, 1, 4, 7
    // a plain hang-up, and 2, 5, 8 a reset.
    if (k % 3 == 0) script.close(4000, "drop");
    else if (k % 3 == 1) script.hang_up();
    else script.reset();
    relay.script(std::move(script));
  }
  // The last of the 21 connections is not dropped, so the test has a steady end to wait for.
  relay.script(RelayScript().await_audio(3));
  service.on("POST", "/session/start", Reply::json(200, start_body("s1")));
  ASSERT_TRUE(run(start_session(*core, false)));
  ASSERT_TRUE(mic->wait_until_playing(5s));

  // The capture sends a counting pattern: sample n is 2 + n mod 20000, which the microphone
  // path turns into n mod 20000 + 1 one sample later.
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    std::uint32_t n = 0;
    while (producing) {
      std::vector<std::int16_t> chunk(160);
      // The values run from 2 to 20001, which fits a 16-bit sample and never gives 0. A zero in
      // the received audio can therefore be told apart from the pattern.
      for (auto& s : chunk) s = static_cast<std::int16_t>(2 + n++ % 20000);
      mic->deliver(chunk);
      // Real time: what a drop loses in flight stays well below the pattern's period.
      std::this_thread::sleep_for(10ms);
    }
  });
  std::string all;
  // Builds the expected text, "w0 w1 w2" and so on up to w19, with a space before every word but
  // the first.
  for (int k = 0; k < drops; ++k) all += (k ? " w" : "w") + std::to_string(k);
  const bool last_heard = relay.wait_until([](const auto& cs) { return cs.size() == drops + 1 && cs[drops].binary_count() >= 3; });
  // The producer is stopped and joined before the assertion, since leaving the test with a running
  // std::thread would end the whole program.
  producing = false;
  producer.join();
  ASSERT_TRUE(last_heard);
  // A connection's frames are all taken before the next one is opened.
  const auto transcripts = payloads("transcript");
  ASSERT_FALSE(transcripts.empty());
  EXPECT_EQ(json::parse(transcripts.back())->at("finalTail"), all);
  run(stop_session(*core));
  // Once the last connection has ended, no more audio can be added to what is compared below.
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs[drops].ended; }));

  // Each delta once, in order, in every transcript event.
  for (const auto& t : payloads("transcript")) {
    const std::string tail = json::parse(t)->at("finalTail");
    // Every tail has to be a beginning of the full text. A word that was lost, repeated or out of
    // order would break this at the first event that shows it.
    EXPECT_TRUE(all.starts_with(tail)) << tail;
  }
  // Audio on every connection, in order across them, never twice.
  const auto connections = relay.connections();
  // Kept across the connections, so the first sample of one is measured against the last sample of
  // the one before.
  std::optional<int> previous;
  for (std::size_t c = 0; c < connections.size(); ++c) {
    const auto audio = connections[c].audio();
    ASSERT_GE(connections[c].binary_count(), 3u) << c;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      if (audio[i] == 0) continue;  // the delay's first sample
      const int residue = audio[i] - 1;
      if (previous) {
        // The distance is taken round the pattern's period, so going from 19999 to 0 gives 1, a
        // normal step.
        const int step = (residue - *previous + 20000) % 20000;
        if (i == 0) {
          // A gap is allowed here because audio in flight is lost with a drop: 160 lost samples
          // give a step of 161. A sample sent again gives 0, and a jump back by 160 gives 19840,
          // so both fail the check.
          EXPECT_TRUE(step >= 1 && step < 10000) << "connection " << c << " starts " << step << " on";
        } else {
          // Within one connection nothing may be missing or repeated, so every step is exactly 1.
          ASSERT_EQ(step, 1) << "connection " << c << " sample " << i;
        }
      }
      previous = residue;
    }
  }
}

TEST_F(Sessions, ARefreshOutageMidInterviewKeepsListeningAndTheTranscriptComesBack) {
  script_sessions(nullptr);  // a heartbeat every second
  auto outage = std::make_shared<test::Gate>();
  // Each script serves one connection, in the order given: this one, two refusals and the one that
  // comes back.
  relay.script(RelayScript().send(R"({"type":"transcript","final":"before"})").await_gate(outage).reset());
  relay.script(RelayScript::refuse(503));  // the service is down for the relay as well
  relay.script(RelayScript::refuse(503));
  relay.script(RelayScript().send(R"({"type":"transcript","final":"after"})").confirm());
  ASSERT_TRUE(run(start_session(*core, false)));
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 1); }));
  // The first final has to be in before the outage starts, or the joined transcript below would
  // not show that it was kept.
  ASSERT_TRUE(eventually([&] { return !payloads("transcript").empty(); }));

  // The access token is about to expire, and the service cannot refresh it now; the relay's
  // connection is lost meanwhile.
  service.on("POST", "/auth/refresh", Reply::json(503, R"({"error":"maintenance"})"));
  // The same token texts as before, but with ten seconds left, so whoever needs a token now asks
  // for a refresh first.
  sign_in(10s);
  const std::size_t beats = service.count("POST", "/session/heartbeat");
  outage->open();
  // The first connection and the two refusals make three, so the fourth is the one that gets
  // through.
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return upgraded(cs, 4); }));
  ASSERT_TRUE(eventually([&] {
    const auto all = payloads("transcript");
    // The final from the new connection is added to the one from before the outage, so the
    // transcript is not started afresh.
    return json::parse(all.back())->at("finalTail") == "before after";
  }));
  ASSERT_TRUE(service.wait_for("POST", "/session/heartbeat", beats + 1));
  EXPECT_TRUE(payloads("relay-error").empty());
  EXPECT_TRUE(payloads("session-ended").empty());
  ASSERT_EQ(recorded_session(), "sess-1");
  EXPECT_TRUE(core->active_session.get()->alive->load());
  EXPECT_TRUE(listening());
  const auto connections = relay.connections();
  // Starts at 1 because connection 0 was opened before the outage. The later ones fell back on the
  // held token, as the heartbeats do.
  for (std::size_t c = 1; c < connections.size(); ++c)
    EXPECT_EQ(connections[c].header("Authorization"), "Bearer access-1") << c;
  // Three connections were attempted during the outage, and the heartbeats can add refreshes of
  // their own.
  EXPECT_GE(service.count("POST", "/auth/refresh"), 3u);

  // The service is back: the next heartbeat refreshes, and goes with the new token.
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  // The refresh request itself may be the last one recorded for a moment, so this polls until a
  // heartbeat with the new token has followed it.
  EXPECT_TRUE(eventually([&] {
    const auto all = service.requests();
    return all.back().target == "/session/heartbeat" && all.back().header("Authorization") == "Bearer access-2";
  }));
}
