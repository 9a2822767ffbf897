#pragma once
// A latch a thread can be held at: it arrives and waits there until the test releases it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kw::test {

class Latch {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Waits (up to a generous limit) until a thread has arrived.
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false, released_ = false;
};

}  // namespace kw::test
