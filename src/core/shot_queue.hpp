#pragma once
// The queue of screens waiting for the next solve.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/guarded.hpp"

namespace kw::core {

using Bytes = std::vector<std::uint8_t>;

struct QueuedShot {
  Bytes png;  // longer side at most 1600 pixels, unless scaling failed
  std::chrono::steady_clock::time_point queued_at;
  std::uint64_t id = 0;
};

struct ShotQueue {
  std::vector<QueuedShot> shots;  // in the order they were queued
  // Whole-queue clears so far: a capture started before one is not queued after it.
  std::uint64_t clears = 0;
  // The monotonic clock of queueing and ageing; tests put their own in.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

using ShotQueueCell = Shared<ShotQueue>;

}  // namespace kw::core
