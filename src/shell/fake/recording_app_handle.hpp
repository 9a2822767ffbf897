/*
 * Checks event names and keeps the accepted events under a mutex, so that threads may emit while a
 * test reads.
 */
#pragma once
// Test double of the application handle: records every emitted event in order.
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace kw::shell::fake {

struct EmittedEvent {
  std::string name;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent&) const = default;
  // Test output shows the event as text.
  friend std::ostream& operator<<(std::ostream& os, const EmittedEvent& e) { return os << e.name << " " << e.payload; }
};

class RecordingAppHandle : public AppHandle {
 public:
  bool emit(std::string_view event, std::string payload_json) override {
    // A refused name leaves no record, so a test sees both the false result and the missing event.
    if (!is_valid_event_name(event)) return false;
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return true;
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, since a reference would be read after the lock is released.
    return events_;
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Names keep the order of emission, and repeated events appear repeatedly.
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace kw::shell::fake
