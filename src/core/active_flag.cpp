/*
 * Clearing, emitting and dropping a wait share one mutex, so an event falls wholly before or after
 * a clear, and waiters are resumed only after the lock is released.
 */
#include "core/active_flag.hpp"

#include <algorithm>

namespace kw::core {

void StreamFlag::clear() {
  std::vector<std::pair<std::uint64_t, Resume>> woken;
  {
    std::lock_guard lock(mutex_);
    set_.store(false);
    woken.swap(waiters_);
  }
  for (auto& [id, resume] : woken) resume({});
}

bool StreamFlag::emit(const shell::AppHandlePtr& handle, std::string_view name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (!set_.load()) return false;
  if (handle) (void)handle->emit(name, std::move(payload_json));
  return true;
}

void StreamFlag::drop_waiter(std::uint64_t id) {
  Resume resume;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w.first == id; });
    // `clear` may have taken this waiter already; its handler must not run twice.
    if (it == waiters_.end()) return;
    resume = std::move(it->second);
    waiters_.erase(it);
  }
  resume(asio::error::operation_aborted);
}

}  // namespace kw::core
