#pragma once
// Waiting on a condition, never on a fixed time: tests poll until what they wait for holds,
// with a limit generous enough for a slow, loaded machine.
#include <chrono>
#include <functional>
#include <thread>

namespace kw::test {

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kw::test
