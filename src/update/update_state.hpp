#pragma once
// The updater's shared state: the downloaded update waiting for the user, whether a check
// is running, and how checks and installs reach the updater. Registered once with the
// shell's state manager at start-up.
#include <atomic>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "update/updater.hpp"

namespace kw::update {

// A downloaded update whose signature was verified.
struct PendingUpdate {
  UpdateInfo update;
  std::string bytes;
  std::string version;
};

struct UpdateState {
  Guarded<std::optional<PendingUpdate>> pending;
  std::atomic<bool> checking{false};
  GetUpdater get_updater = no_updater;
};

// Slot operations: each holds the lock of `pending` for one step.
bool has_pending_update(UpdateState& state);
std::optional<PendingUpdate> take_pending_update(UpdateState& state);
// A copy of the held update's version; none when nothing is held.
std::optional<std::string> pending_update_version(UpdateState& state);
// Stores the update, dropping one held before.
void store_pending_update(UpdateState& state, PendingUpdate update);
// Puts a taken update back unless another was stored meanwhile.
void restore_pending_update(UpdateState& state, PendingUpdate update);

}  // namespace kw::update
