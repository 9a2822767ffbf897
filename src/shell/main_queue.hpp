#pragma once
// The one FIFO of work for the main thread: event deliveries, command replies and posted
// jobs. Any thread may push; nothing ever waits for the main thread to take a job. The
// backend supplies `wake`, which arranges one later call of `drain` on the main loop (it
// must not run `drain` inline, so that a job pushed on the main thread still runs after
// the jobs before it and after the code that pushed it).
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace kw::shell {

class MainQueue {
 public:
  using Job = std::move_only_function<void()>;

  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void push(Job job) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      wake = !scheduled_;
      scheduled_ = true;
    }
    if (wake) wake_();
  }

  // Main thread: runs the jobs queued so far, in order. Jobs they push run in the next
  // drain, so a busy producer cannot starve the event loop.
  void drain() {
    std::deque<Job> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(jobs_);
    }
    for (auto& job : batch) job();
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      more = !jobs_.empty();
      scheduled_ = more;
    }
    if (more) wake_();
  }

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool scheduled_ = false;
};

}  // namespace kw::shell
