#include "core/session.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "core/account_events.hpp"
#include "core/answers.hpp"
#include "core/events.hpp"
#include "core/listening.hpp"
#include "core/records.hpp"
#include "core/screens.hpp"
#include "core/service_api.hpp"
#include "core/tokens.hpp"

namespace kw::core {

namespace {

using Alive = std::shared_ptr<std::atomic<bool>>;

// What one heartbeat task holds, all taken when it is spawned.
struct Heartbeat {
  TokenAccess access;
  std::string device_id;
  shell::AppHandlePtr app;
  std::string session_id;
  std::chrono::steady_clock::duration interval;
  Alive alive;
};

// Stores the record of a start unless a stop has come since the start began. Checked under
// the cell's lock, which a stop holds while it moves the epoch on and takes the record: the
// stop either takes this record or this start sees it was stopped. A record it replaces has
// its heartbeat stopped.
bool record_if_current(AppCore& core, const ListeningEpoch& epoch, SessionRecord record) {
  std::optional<SessionRecord> replaced;
  {
    auto cell = core.active_session.lock();
    if (!epoch.current()) return false;
    replaced = std::exchange(*cell, std::move(record));
  }
  if (replaced) replaced->alive->store(false);
  return true;
}

// The first step of a stop, before any wait: whatever the ending session still runs stops
// storing, writing and emitting, and its record is taken, so that a start completing from
// here on keeps its own.
std::optional<SessionRecord> end_session(AppCore& core) {
  std::optional<SessionRecord> record;
  {
    auto cell = core.active_session.lock();
    core.listening_epoch->fetch_add(1);
    record = std::exchange(*cell, std::nullopt);
  }
  if (record) record->alive->store(false);
  return record;
}

// How one heartbeat ended: the service's reply, a failure to retry at the next interval,
// the session's end with the payload of "session-ended", or a stop that came meanwhile.
struct BeatFailed {
  std::string why;
};
struct BeatEnds {
  std::string_view reason;
};
struct BeatStopped {};
using BeatOutcome = std::variant<HeartbeatResponse, BeatFailed, BeatEnds, BeatStopped>;

// A status that says the service could not take the heartbeat now, not that the session is over.
bool service_busy(std::uint16_t status) { return status == 408 || status == 429 || status >= 500; }

Task<BeatOutcome> beat_once(const Heartbeat& beat) {
  // `alive` is looked at again after every wait: once a stop cleared it, a heartbeat sends
  // and emits nothing more (a late "session-ended" would end the next session).
  const auto stopped = [&beat] { return !beat.alive->load(); };
  auto token = co_await access_token_or_held(beat.access);
  if (stopped()) co_return BeatStopped{};
  if (!token) co_return BeatEnds{"auth"};
  auto request = service_request("POST", beat.access.base_url, "/session/heartbeat",
                                 {bearer(*token), {"X-Device-Id", beat.device_id}},
                                 to_json(SessionRequest{beat.session_id}));
  auto response = co_await send_to_service(*beat.access.client, std::move(request));
  if (stopped()) co_return BeatStopped{};
  if (!response) co_return BeatFailed{std::move(response.error())};
  if (const std::uint16_t status = response->status(); !http::is_success(status)) {
    // A refused access token is not a refused session: the next heartbeat refreshes it.
    if (status == 401) access_refused(beat.access.tokens, *token);
    if (status == 401 || service_busy(status)) co_return BeatFailed{http::status_text(status)};
    co_return BeatEnds{"ended"};
  }
  auto reply = co_await read_reply(*response, read_heartbeat_response, "[session] heartbeat reply");
  if (stopped()) co_return BeatStopped{};
  if (!reply) co_return BeatFailed{std::move(reply.error())};
  co_return std::move(*reply);
}

Task<> heartbeat_task(Heartbeat beat) {
  const auto end_with = [&beat](std::string_view reason) {
    beat.alive->store(false);
    emit(beat.app, "session-ended", reason);
  };
  int failed_in_a_row = 0;
  for (;;) {
    co_await sleep_for(beat.interval);
    if (!beat.alive->load()) co_return;
    BeatOutcome outcome = co_await beat_once(beat);
    if (std::holds_alternative<BeatStopped>(outcome)) co_return;
    if (const auto* ends = std::get_if<BeatEnds>(&outcome)) {
      end_with(ends->reason);
      co_return;
    }
    if (const auto* failed = std::get_if<BeatFailed>(&outcome)) {
      // One failed heartbeat is not the end: the next one goes out an interval later.
      ++failed_in_a_row;
      log("[session] heartbeat failed ({}); {} of {} in a row", failed->why, failed_in_a_row,
          heartbeat_failures_allowed);
      if (failed_in_a_row < heartbeat_failures_allowed) continue;
      log_line("[session] heartbeat: the service stopped answering; session given up");
      end_with("lost");
      co_return;
    }
    failed_in_a_row = 0;
    const auto& reply = std::get<HeartbeatResponse>(outcome);
    emit(beat.app, "balance", reply.balance_seconds);
    emit(beat.app, "pass", rfc3339_to_millis(reply.pass_expires_at));
    if (!reply.active) {
      end_with("balance");
      co_return;
    }
  }
}

template <class T>
std::optional<T> take(Guarded<std::optional<T>>& cell) {
  auto held = cell.lock();
  return std::exchange(*held, std::nullopt);
}

// True once the calling task has been asked to stop (the exit deadline passed).
Task<bool> abandoned() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Tells the service that the session is over; the outcome is logged.
Task<> tell_service_stopped(AppCore& core, const std::string& session_id) {
  // A refresh the service cannot make now does not keep it from hearing of the stop.
  auto access = token_access(core);
  auto token = co_await access_token_or_held(std::move(access));
  if (co_await abandoned()) co_return;
  if (!token) {
    log("[session] stop: no token, skipping settle: {}", token.error());
    co_return;
  }
  auto client = core.api_client;
  auto request = service_request("POST", core.base_url, "/session/stop",
                                 {bearer(*token), {"X-Device-Id", core.device_id}},
                                 to_json(SessionRequest{session_id}));
  auto response = co_await client->send(std::move(request));
  if (co_await abandoned()) co_return;
  if (!response) {
    log("[session] stop: settle failed: {}", response.error());
    co_return;
  }
  log("[session] stop: settled ({})", http::status_text(response->status()));
}

}  // namespace

std::chrono::steady_clock::duration heartbeat_interval(std::int64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  if (seconds < 2) return std::chrono::seconds(1);
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds >= longest) return Duration::max();
  return std::chrono::seconds(seconds);
}

void spawn_heartbeat(AppCore& core, std::string session_id, std::chrono::steady_clock::duration interval,
                     Alive alive) {
  Heartbeat beat{token_access(core), core.device_id, core.app_handle.get(), std::move(session_id), interval,
                 std::move(alive)};
  runtime().spawn(heartbeat_task(std::move(beat)));
}

Task<std::expected<std::int64_t, std::string>> start_session(AppCore& core, bool takeover) {
  // Read before anything is asked of the service: a stop from here on wins over this start.
  const ListeningEpoch epoch = ListeningEpoch::now(core.listening_epoch);
  auto token = co_await access_token(core);
  if (!token) co_return std::unexpected(std::move(token.error()));

  std::vector<http::Header> headers{bearer(*token), {"X-Device-Id", core.device_id}, {"X-Device-Name", device_name()}};
  if (takeover) headers.push_back({"X-Session-Takeover", "1"});
  auto client = core.api_client;
  auto request = service_request("POST", core.base_url, "/session/start", std::move(headers));
  auto response = co_await send_to_service(*client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  const std::uint16_t status = response->status();
  if (status == 409) co_return std::unexpected("#active-elsewhere");
  if (!http::is_success(status)) {
    auto api_error = co_await read_error_reply(*response);
    if (api_error) co_return std::unexpected(std::move(api_error->error));
    co_return std::unexpected("#session-failed");
  }
  auto started = co_await read_reply(*response, read_start_response);
  if (!started) co_return std::unexpected(std::move(started.error()));

  if (epoch.current()) {
    emit_balance(core, started->balance_seconds);
    emit_pass(core, rfc3339_to_millis(started->pass_expires_at));
  }
  auto alive = std::make_shared<std::atomic<bool>>(true);
  if (!record_if_current(core, epoch, SessionRecord{started->session_id, alive})) {
    // Stopped while it waited: the session the service opened for it is stopped again,
    // without a word to the page and without touching a session started since.
    log("[session] stop: settling {}", started->session_id);
    co_await tell_service_stopped(core, started->session_id);
    co_return started->balance_seconds;
  }
  spawn_heartbeat(core, started->session_id, heartbeat_interval(started->heartbeat_interval_seconds),
                  std::move(alive));
  co_await start_listening(core, epoch);  // a capture failure is reported there, not here
  co_return started->balance_seconds;
}

Task<std::expected<std::nullptr_t, std::string>> stop_session(AppCore& core) {
  co_await settle_session(core);
  co_return nullptr;
}

void reset_listening(AppCore& core) {
  if (auto flag = take(core.relay_running)) (*flag)->store(false);
  take(core.audio_tx).reset();  // before the capture: the swap takes audio_capture, then audio_tx
  core.live_transcript->set(TranscriptState{});
  drop_pending_answer(core);
  clear_screenshots(core);  // emits "shots-cleared" when the queue held any
}

namespace {

// Takes the capture out of its cell and stops it. Both waits on the pool: a source swap
// holds the cell while it stops the capture before.
Task<> take_and_stop_capture(AppCore& core) {
  co_await runtime().run_blocking([&core] {
    if (auto capture = take(core.audio_capture)) audio::stop_capture(std::move(*capture));
  });
}

// The local end of a settle, before any wait: the session's record, taken, and the reset.
std::optional<SessionRecord> end_locally(AppCore& core) {
  auto record = end_session(core);
  reset_listening(core);
  if (record) log("[session] stop: settling {}", record->session_id);
  else log_line("[session] stop: no active session (no-op)");
  return record;
}

Task<> tell_service_of(AppCore& core, std::optional<SessionRecord> record) {
  if (record) co_await tell_service_stopped(core, record->session_id);
}

bool settle_within(Task<> settle, std::chrono::steady_clock::time_point until) {
  auto timed_out = std::make_shared<std::atomic<bool>>(true);
  auto race = [](Task<> s, std::chrono::steady_clock::time_point at, std::shared_ptr<std::atomic<bool>> out) -> Task<> {
    out->store(co_await deadline_passed(std::move(s), at));
  }(std::move(settle), until, timed_out);
  // The race cancels the settle at the deadline and waits for it to unwind; should a wait
  // in it ignore the cancellation, the exit goes on a moment later all the same.
  constexpr auto unwind_grace = std::chrono::milliseconds(200);
  if (runtime().block_on_until(std::move(race), until + unwind_grace)) return true;
  return timed_out->load();
}

}  // namespace

Task<> settle_session(AppCore& core) {
  auto record = end_locally(core);
  using namespace asio::experimental::awaitable_operators;
  // Slow audio devices do not hold up the service's stop: it is sent while the capture stops.
  co_await (take_and_stop_capture(core) && tell_service_of(core, std::move(record)));
}

bool run_exit_settle(AppCore& core, std::chrono::steady_clock::duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto record = end_locally(core);
  // The service is told while the capture stops, and the exit waits for either only until
  // the deadline: a sound device whose stop never returns must not keep the program alive.
  auto stopped = asio::co_spawn(runtime().executor(), take_and_stop_capture(core), asio::use_future);
  bool timed_out = settle_within(tell_service_of(core, std::move(record)), until);
  if (stopped.wait_until(until) == std::future_status::timeout) {
    log_line("[exit] the capture has not stopped by the deadline; not waited for");
    timed_out = true;
  }
  return timed_out;
}

bool run_exit_settle(Task<> settle, std::chrono::steady_clock::duration deadline) {
  // The deadline counts from the call, before the settle is handed to the runtime.
  return settle_within(std::move(settle), std::chrono::steady_clock::now() + deadline);
}

}  // namespace kw::core
