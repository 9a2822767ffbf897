#include "core/session.hpp"

#include "base/log.hpp"
#include "core/answers.hpp"
#include "core/screens.hpp"

namespace kw::core {

Task<> settle_session(AppCore& core) {
  // The answer path's part of the local reset: nothing parked, no queued screens.
  drop_pending_answer(core);
  clear_screenshots(core);
  log_line("[session] stop: no active session (no-op)");
  co_return;
}

bool run_exit_settle(AppCore& core, std::chrono::steady_clock::duration deadline) {
  return run_exit_settle(settle_session(core), deadline);
}

bool run_exit_settle(Task<> settle, std::chrono::steady_clock::duration deadline) {
  // The deadline counts from the call, before the settle is handed to the runtime.
  const auto until = std::chrono::steady_clock::now() + deadline;
  return runtime().block_on_until(std::move(settle), until);
}

}  // namespace kw::core
