#pragma once
// The listening epoch: advanced first by every stop, so that work started for one listening
// session (a start still waiting for the service or the capture, a relay, a heartbeat's
// events) can tell that its session has ended and must no longer touch the shared state.
#include <atomic>
#include <cstdint>
#include <memory>

namespace kw {

using EpochCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ListeningEpoch {
  EpochCounter counter;
  std::uint64_t value = 0;

  // The epoch as it stands now.
  static ListeningEpoch now(const EpochCounter& counter) { return {counter, counter->load()}; }
  bool current() const { return counter->load() == value; }
};

}  // namespace kw
