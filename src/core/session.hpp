#pragma once
// Ending the listening session: for stop, sign-out and, within a deadline, the exit.
#include <chrono>

#include "base/runtime.hpp"
#include "core/app_core.hpp"

namespace kw::core {

// Ends the local listening state and, when a session is active, tells the service that it
// stopped. Never fails.
Task<> settle_session(AppCore& core);

inline constexpr std::chrono::seconds exit_settle_deadline{3};

// Blocks the calling thread (the main thread, at exit) while `settle_session` runs on the
// runtime, for at most `deadline` on the monotonic clock. True when the deadline came first;
// the settle is then left where it stands.
bool run_exit_settle(AppCore& core, std::chrono::steady_clock::duration deadline = exit_settle_deadline);

// The same race for any settle task.
bool run_exit_settle(Task<> settle, std::chrono::steady_clock::duration deadline = exit_settle_deadline);

}  // namespace kw::core
