#pragma once
// The background update check, the loop that repeats it every three to four hours, and the
// page's `install_update`.
#include <chrono>
#include <functional>
#include <memory>

#include "base/runtime.hpp"
#include "shell/app.hpp"
#include "update/update_state.hpp"

namespace kw::update {

// One check: ask, download a newer version, hold it and tell the pages (`update-ready`).
// Stops at once while an update is held or another check runs.
Task<> check_for_update(shell::App& app);

// The delay before the loop's next check: 10,800 s plus the clock's sub-second part (whole
// 100 ns, as a count of nanoseconds) modulo 3,600, in seconds; 10,800 s before 1970.
std::chrono::seconds update_delay(std::chrono::system_clock::time_point now);

struct LoopClock {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<Task<>(std::chrono::seconds)> sleep = [](std::chrono::seconds d) { return sleep_for(d); };
};

// Sleeps, checks, and again, until the process ends.
Task<> update_loop(shell::App& app, LoopClock clock = {});

// Installs the held update and restarts; with nothing held, null. After a successful
// install the call is never answered: the program restarts.
Task<Result<>> install_update(shell::App& app, std::shared_ptr<UpdateState> state);

}  // namespace kw::update
