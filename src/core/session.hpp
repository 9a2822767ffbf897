#pragma once
// The listening session with the service: its start (with takeover), the heartbeat that keeps
// it alive, and its end: the local reset and the stop request, for the stop command, for
// sign-out and, within a deadline, at exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "core/app_core.hpp"

namespace kw::core {

// Starts a session, reports balance and pass, records it, starts its heartbeat and listening.
// Resolves with the balance in seconds; rejects with "#active-elsewhere" (409), the service's
// `ApiError` text or "#session-failed", "network: {}", "bad response: {}", or the error of
// `access_token`.
Task<std::expected<std::int64_t, std::string>> start_session(AppCore& core, bool takeover);

// Runs `settle_session`; resolves with null and never rejects.
Task<std::expected<std::nullptr_t, std::string>> stop_session(AppCore& core);

// The heartbeat's interval: at least a second; a huge value saturates instead of wrapping.
std::chrono::steady_clock::duration heartbeat_interval(std::int64_t seconds);

// Heartbeats that may fail in a row (no reply, a busy or failing service, an unreadable
// reply) before the session is given up for lost: a minute at the usual interval of 10 s.
inline constexpr int heartbeat_failures_allowed = 6;

// Starts `heartbeat_task` detached; it ends through `alive` or by ending the session itself
// ("session-ended": "auth" once the sign-in is refused, "ended" when the service refuses
// the session, "balance" when it reports it inactive, "lost" after
// `heartbeat_failures_allowed` failed heartbeats in a row).
void spawn_heartbeat(AppCore& core, std::string session_id, std::chrono::steady_clock::duration interval,
                     std::shared_ptr<std::atomic<bool>> alive);

// Ends the local listening state at once, without waiting: relay, audio channel,
// transcript, what the answer path parks and the queue of screens. The capture is left to
// the settle, on the blocking pool: stopping it waits for its threads.
void reset_listening(AppCore& core);

// Before any wait: moves the listening epoch on, takes the record and stops its heartbeat,
// then the local reset; then the capture is stopped while the service is told. A start that
// completes meanwhile keeps its own session. Never fails; the outcome is logged.
Task<> settle_session(AppCore& core);

inline constexpr std::chrono::seconds exit_settle_deadline{3};

// The settle at exit, blocking the calling thread (the main thread) for at most `deadline`
// on the monotonic clock: the local reset runs in full, then the capture's stop, the token
// and the service are waited for until the deadline. True when the deadline came first;
// the service's part is then cancelled where it waits, and writes nothing further, and a
// capture still stopping is left to the process's end.
bool run_exit_settle(AppCore& core, std::chrono::steady_clock::duration deadline = exit_settle_deadline);

// Any settle task raced against the deadline as a whole.
bool run_exit_settle(Task<> settle, std::chrono::steady_clock::duration deadline = exit_settle_deadline);

}  // namespace kw::core
