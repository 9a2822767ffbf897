#include "core/session.hpp"

#include "base/log.hpp"

namespace kw::core {

Task<> settle_session(AppCore& core) {
  (void)core;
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
