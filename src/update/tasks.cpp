/*
 * Runs the background cycle of check, download and announcement, and the install that follows
 * later. The two sides meet in UpdateState: a check fills its pending slot, an install empties it
 * and refills it on failure. A failed check is logged and the loop carries on, while a failed
 * install is also returned to the caller.
 */
#include "update/tasks.hpp"

#include <boost/asio/redirect_error.hpp>

#include <exception>

#include "base/log.hpp"
#include "core/events.hpp"

namespace kw::update {

namespace {

constexpr std::chrono::seconds base_delay{10'800};

// `checking` goes back to false however the check ends.
struct CheckingFlag {
  std::atomic<bool>& flag;
  ~CheckingFlag() { flag = false; }
};

Task<> run_check(shell::App& app, UpdateState& state) {
  auto updater = state.get_updater(app);
  if (!updater) {
    log("[update] updater unavailable: {}", updater.error());
    co_return;
  }
  auto found = co_await (*updater)->check();
  if (!found) {
    log("[update] check failed (offline?): {}", found.error());
    co_return;
  }
  if (!*found) {
    log_line("[update] up to date");
    co_return;
  }
  const UpdateInfo update = std::move(**found);
  const std::string version = update.version;
  log("[update] {} available, downloading in background…", version);
  auto bytes = co_await (*updater)->download(update);
  if (!bytes) {
    log("[update] download failed: {}", bytes.error());
    co_return;
  }
  log("[update] {} downloaded, waiting for the user", version);
  // Stored before the event goes out, so a page that answers it at once finds the update in the
  // slot.
  store_pending_update(state, {update, std::move(*bytes), version});
  (void)app.emit("update-ready", core::payload_json(version));
}

// Never resumes and holds no thread: the restart ends the process.
Task<> park_for_good() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) {
    boost::system::error_code ignored;
    // redirect_error puts a cancelled wait into `ignored` instead of throwing, and the loop then
    // waits again.
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

Task<> check_for_update(shell::App& app) {
  const auto state = app.state().get<UpdateState>();
  if (has_pending_update(*state)) co_return;
  bool expected = false;
  // Of several checks starting together, one turns the flag from false to true. The others return
  // before CheckingFlag exists and so cannot clear the winner's flag.
  if (!state->checking.compare_exchange_strong(expected, true)) co_return;
  CheckingFlag clear{state->checking};
  std::string failure;
  try {
    co_await run_check(app, *state);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log("[update] check failed (offline?): {}", failure);
}

std::chrono::seconds update_delay(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  if (since_epoch < nanoseconds::zero()) return base_delay;
  auto sub_second = (since_epoch % seconds(1)).count();
  sub_second -= sub_second % 100;  // the platform clock counts whole 100 ns
  // A clock at .123456789 s gives 123,456,700, which leaves 1,900 modulo 3,600, so the delay is
  // 12,700 s. Multiples of 100 leave at most 3,500, so the longest delay is 14,300 s.
  return base_delay + seconds(sub_second % 3'600);
}

Task<> update_loop(shell::App& app, LoopClock clock) {
  for (;;) {
    co_await clock.sleep(update_delay(clock.now()));
    co_await check_for_update(app);
  }
}

Task<Result<>> install_update(shell::App& app, std::shared_ptr<UpdateState> state) {
  // Taking the update empties the slot, so a second call during the install finds nothing and
  // succeeds without doing anything. `taken` lives in the coroutine's frame, which keeps the
  // references passed to install valid while it is awaited.
  auto taken = take_pending_update(*state);
  if (!taken) co_return Result<>{};
  log("[update] installing {} and relaunching", taken->version);
  Result<> installed;
  if (auto updater = state->get_updater(app); !updater) installed = std::unexpected(updater.error());
  else installed = co_await (*updater)->install(taken->update, taken->bytes);
  if (!installed) {
    // Kept for another try: the page's Restart would otherwise find nothing to install.
    log("[update] install failed: {}", installed.error());
    restore_pending_update(*state, std::move(*taken));
    co_return installed;
  }
  app.restart();
  co_await park_for_good();
  co_return Result<>{};
}

}  // namespace kw::update
