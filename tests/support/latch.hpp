#pragma once
// A latch threads can be held at: each arrives and waits there until the test releases them.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kw::test {

class Latch {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Waits (up to a generous limit) until `n` threads have arrived.
  bool wait_arrived(unsigned n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned arrived_ = 0;
  bool released_ = false;
};

}  // namespace kw::test
