#include "core/session.hpp"

#include "base/log.hpp"

namespace kw::core {

Task<> settle_session(AppCore& core) {
  (void)core;
  log_line("[session] stop: no active session (no-op)");
  co_return;
}

bool run_exit_settle(AppCore& core, std::chrono::steady_clock::duration deadline) {
  return runtime().block_on_until(settle_session(core), std::chrono::steady_clock::now() + deadline);
}

}  // namespace kw::core
