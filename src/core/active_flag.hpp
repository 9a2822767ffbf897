#pragma once
// A stream's active flag. It is set while the stream is wanted; clearing it (a cancel, or a
// newer stream) stops the stream for good: a send or read in flight is abandoned, which
// closes its connection, and nothing of the stream reaches the page afterwards, because
// every event of the stream is checked and emitted under the flag's own lock.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "shell/app_handle.hpp"

namespace kw::core {

class StreamFlag : public std::enable_shared_from_this<StreamFlag> {
 public:
  bool is_set() const { return set_.load(); }

  // Clears the flag and wakes every `when_cleared` waiter. When it returns, no event of the
  // stream is being emitted and none will be.
  void clear();

  // The stream's task is done with it; the flag itself keeps its value.
  void finish() { finished_.store(true); }
  bool finished() const { return finished_.load(); }
  // Set, and its task still at work.
  bool streaming() const { return is_set() && !finished_.load(); }

  // Emits through `handle` only while the flag is set; false when it was cleared.
  bool emit(const shell::AppHandlePtr& handle, std::string_view name, std::string payload_json);

  // No event of this stream can be emitted while the returned lock is held.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

  // Calls `handler` once the flag is cleared (at once when it already is), through its
  // executor. Cancelling the wait through its slot calls it with operation_aborted.
  template <class Handler>
  void when_cleared(Handler handler) {
    add_waiter(std::move(handler));
  }

 private:
  using Resume = std::move_only_function<void(boost::system::error_code)>;

  template <class Handler>
  void add_waiter(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Completion goes through the waiter's executor, never inline on the clearing thread.
    Resume resume = [executor, h = std::move(handler)](boost::system::error_code ec) mutable {
      asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    std::unique_lock lock(mutex_);
    if (!set_.load()) {
      lock.unlock();
      resume({});
      return;
    }
    const std::uint64_t id = next_waiter_++;
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->drop_waiter(id);
      });
    }
    waiters_.emplace_back(id, std::move(resume));
  }

  void drop_waiter(std::uint64_t id);

  std::mutex mutex_;
  std::atomic<bool> set_{true};
  std::atomic<bool> finished_{false};
  std::uint64_t next_waiter_ = 0;
  std::vector<std::pair<std::uint64_t, Resume>> waiters_;
};

using ActiveFlag = std::shared_ptr<StreamFlag>;

// A new flag, set.
inline ActiveFlag new_active_flag() { return std::make_shared<StreamFlag>(); }

// Runs `task` unless the flag is cleared first; nullopt then, and the task is abandoned
// where it stands.
template <class T>
Task<std::optional<T>> unless_cleared(ActiveFlag flag, Task<T> task) {
  auto stopper = std::make_shared<detail::Stopper>();
  // Ends the flag's wait once the task has ended; held by the wait's handler.
  auto unwatch = std::make_shared<asio::cancellation_signal>();
  flag->when_cleared(asio::bind_cancellation_slot(
      unwatch->slot(), asio::bind_executor(co_await asio::this_coro::executor,
                                           [stopper, unwatch](boost::system::error_code ec) {
                                             if (!ec) stopper->stop();
                                           })));
  struct Unwatch {
    std::shared_ptr<asio::cancellation_signal> signal;
    ~Unwatch() { signal->emit(asio::cancellation_type::all); }
  } at_end{unwatch};
  co_return co_await detail::stoppable(std::move(task), stopper);
}

}  // namespace kw::core
