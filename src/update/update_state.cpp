/*
 * Every function works on the one pending slot under its lock, so testing and changing it within a
 * function is a single step. Two calls in a row are not: another thread may fill or empty the slot
 * between them.
 */
#include "update/update_state.hpp"

namespace kw::update {

bool has_pending_update(UpdateState& state) { return state.pending.lock()->has_value(); }

std::optional<PendingUpdate> take_pending_update(UpdateState& state) {
  auto pending = state.pending.lock();
  return std::exchange(*pending, std::nullopt);
}

std::optional<std::string> pending_update_version(UpdateState& state) {
  auto pending = state.pending.lock();
  if (!pending->has_value()) return std::nullopt;
  return (*pending)->version;
}

void store_pending_update(UpdateState& state, PendingUpdate update) { *state.pending.lock() = std::move(update); }

void restore_pending_update(UpdateState& state, PendingUpdate update) {
  auto pending = state.pending.lock();
  if (!pending->has_value()) *pending = std::move(update);
}

}  // namespace kw::update
