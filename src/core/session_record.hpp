#pragma once
// The one listening session the service granted.
#include <atomic>
#include <memory>
#include <string>

namespace kw::core {

struct SessionRecord {
  std::string session_id;
  // Set while the session's heartbeat is to go on; shared with that heartbeat. Never set
  // again once cleared.
  std::shared_ptr<std::atomic<bool>> alive;
};

}  // namespace kw::core
