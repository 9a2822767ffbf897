#pragma once
// An unbounded multi-producer, single-consumer channel. Senders are counted and cloneable:
// the channel closes when the last one goes. The receiver waits either from a coroutine
// (`recv`, `wait_any`) or by blocking its own thread (`recv_for`, `recv_blocking`). Sending
// never blocks, works from any thread and fails only once the receiver is gone.
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace kw {

enum class RecvStatus { Item, Empty, Closed };

namespace detail {

// A one-shot wake-up: one coroutine awaits it, any thread fires it. Awaiting it honours
// cancellation (the task is being aborted) by throwing operation_aborted.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  void fire() { complete({}, true); }
  // Not a coroutine itself: its initiation must not be a temporary of a co_await expression.
  Task<> wait();

 private:
  void complete(boost::system::error_code ec, bool fired);

  std::mutex mutex_;
  bool fired_ = false;
  std::move_only_function<void(boost::system::error_code)> resume_;
};

// Throws operation_aborted when the calling task has been asked to stop.
Task<> throw_if_aborted();

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wakeup> waiter;

  bool ready_locked() const { return !items.empty() || senders == 0; }

  // Registers the coroutine's wake-up, firing it at once when there is something to take.
  void set_waiter(const std::shared_ptr<Wakeup>& w) {
    std::unique_lock lock(mutex);
    if (ready_locked()) {
      lock.unlock();
      w->fire();
      return;
    }
    waiter = w;
  }

  // Called with the lock held; the wake-up is fired after the caller unlocked.
  std::shared_ptr<Wakeup> take_waiter_locked() { return std::exchange(waiter, nullptr); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (or this sender is empty); the item is then dropped.
  bool send(T item) const {
    if (!state_) return false;
    std::shared_ptr<detail::Wakeup> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      waiter = state_->take_waiter_locked();
    }
    state_->changed.notify_all();
    if (waiter) waiter->fire();
    return true;
  }

  bool same_channel(const Sender& other) const { return state_ && state_ == other.state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { add_ref(); }

  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    std::shared_ptr<detail::Wakeup> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waiter = state_->take_waiter_locked();
    }
    state_->changed.notify_all();
    if (waiter) waiter->fire();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the next item without waiting.
  RecvStatus try_recv(T& out) {
    std::lock_guard lock(state_->mutex);
    return take_locked(out);
  }

  // Waits up to `timeout` for the next item (Empty on time-out).
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->ready_locked(); });
    return take_locked(out);
  }
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout) {
    T ignored{};
    return recv_for(timeout, ignored);
  }

  // Blocks until an item arrives (Item) or every sender has gone (Closed).
  RecvStatus recv_blocking(T& out) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->ready_locked(); });
    return take_locked(out);
  }

  // The next item, or nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    for (;;) {
      co_await detail::throw_if_aborted();
      T item{};
      switch (try_recv(item)) {
        case RecvStatus::Item: co_return std::optional<T>(std::move(item));
        case RecvStatus::Closed: co_return std::nullopt;
        case RecvStatus::Empty: break;
      }
      auto wakeup = arm(this, nullptr);
      co_await wakeup->wait();
    }
  }

  // Waits until either receiver (a null one is left out) has an item or is closed; takes nothing.
  static Task<> wait_any(Receiver* first, Receiver* second) {
    co_await detail::throw_if_aborted();
    auto wakeup = arm(first, second);
    co_await wakeup->wait();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::shared_ptr<detail::Wakeup> arm(Receiver* first, Receiver* second) {
    auto wakeup = std::make_shared<detail::Wakeup>();
    if (first) first->state_->set_waiter(wakeup);
    if (second) second->state_->set_waiter(wakeup);
    return wakeup;
  }

  RecvStatus take_locked(T& out) {
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      return RecvStatus::Item;
    }
    return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }

  // Queued items are discarded and later sends fail.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->waiter.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A message that carries nothing (stop requests, start-up success).
struct Signal {};

}  // namespace kw
