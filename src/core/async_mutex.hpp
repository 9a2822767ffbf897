#pragma once
// An asynchronous mutex: waiting for it suspends the task, not its thread. Built on a
// channel with room for one message: holding the lock is having a message in it.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/runtime.hpp"

namespace kw::core {

class AsyncMutex {
 public:
  class Lock {
   public:
    explicit Lock(AsyncMutex& owner) : owner_(&owner) {}
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  explicit AsyncMutex(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  // Abandoning the wait (cancelling the task) leaves the mutex as it was.
  Task<Lock> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Lock(*this);
  }

 private:
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace kw::core
