/*
 * Lets a coroutine sleep until another thread fires its Wakeup or its task is cancelled. wait()
 * parks the coroutine's handler in resume_, and complete() takes it out under the mutex, so when a
 * fire and a cancellation race, only the first resumes it. A fire that comes before the wait is
 * remembered in fired_ and completes the wait at once.
 */
#include "base/channel.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kw::detail {

void Wakeup::complete(boost::system::error_code ec, bool fired) {
  std::move_only_function<void(boost::system::error_code)> resume;
  {
    std::lock_guard lock(mutex_);
    if (fired) fired_ = true;
    resume = std::exchange(resume_, nullptr);
  }
  // Called after the lock is released, so the handler's code never runs under mutex_.
  if (resume) resume(ec);
}

Task<> Wakeup::wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [self = shared_from_this()](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // Completion always goes through the handler's executor, never inline on the firing thread.
        auto resume = [executor](auto h, boost::system::error_code ec) {
          asio::post(executor, [h = std::move(h), ec]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            // The wait is over, so its cancellation hook is removed before the coroutine goes on
            // and may use the slot for its next wait.
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        std::unique_lock lock(self->mutex_);
        if (self->fired_) {
          lock.unlock();
          resume(std::move(handler), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // The weak pointer keeps the slot from prolonging the Wakeup's life; a cancellation
          // after its end does nothing.
          slot.assign([weak = std::weak_ptr<Wakeup>(self)](asio::cancellation_type) {
            if (auto w = weak.lock()) w->complete(asio::error::operation_aborted, false);
          });
        }
        // The lock is still held from the fired_ check, so no fire can slip in between and find no
        // handler to resume.
        self->resume_ = [resume, h = std::move(handler)](boost::system::error_code ec) mutable {
          resume(std::move(h), ec);
        };
      },
      asio::use_awaitable);
}

Task<> throw_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace kw::detail
