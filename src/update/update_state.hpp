#pragma once
// The updater's shared state: the downloaded update waiting for the user, and whether a
// check is running. Registered once with the shell's state manager at start-up.
#include <atomic>
#include <optional>
#include <string>

#include "base/guarded.hpp"

namespace kw::update {

// A downloaded update whose signature was verified. The updater adds what installing needs.
struct PendingUpdate {
  std::string version;
};

struct UpdateState {
  Guarded<std::optional<PendingUpdate>> pending;
  std::atomic<bool> checking{false};
};

// A copy of the held update's version; none when nothing is held.
inline std::optional<std::string> pending_update_version(UpdateState& state) {
  auto pending = state.pending.lock();
  if (!pending->has_value()) return std::nullopt;
  return (*pending)->version;
}

}  // namespace kw::update
