#pragma once
// A multi-producer, single-consumer channel, unbounded unless given a limit. Senders are
// counted and cloneable: the channel closes when the last one goes. The receiver waits either
// from a coroutine (`recv`, `wait_any`, or a `Wakeup` shared with other sources) or by
// blocking its own thread (`recv_for`, `recv_blocking`). Sending never blocks, works from any
// thread and fails only once the receiver is gone; a limited channel drops its oldest items
// instead of growing past the limit.
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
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
  using Weigh = std::size_t (*)(const T&);

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wakeup> waiter;
  // The limit, in the units of `weigh` (one per item without it), and what was dropped for it.
  std::size_t max_weight = std::numeric_limits<std::size_t>::max();
  Weigh weigh = nullptr;
  std::size_t queued_weight = 0;
  std::size_t dropped_weight = 0;

  std::size_t weight_of(const T& item) const { return weigh ? weigh(item) : 1; }

  void push_locked(T item) {
    queued_weight += weight_of(item);
    items.push_back(std::move(item));
    while (queued_weight > max_weight && !items.empty()) {
      const std::size_t w = weight_of(items.front());
      queued_weight -= w;
      dropped_weight += w;
      items.pop_front();
    }
  }

  T pop_locked() {
    T item = std::move(items.front());
    items.pop_front();
    queued_weight -= weight_of(item);
    return item;
  }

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

// A one-shot wake-up that several sources can share: the first that has something fires it.
using Wakeup = detail::Wakeup;

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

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
      state_->push_locked(std::move(item));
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
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, typename detail::ChannelState<U>::Weigh);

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

  // Fires `wakeup` when this receiver has an item or is closed: at once if it has now.
  void wake_when_ready(const std::shared_ptr<Wakeup>& wakeup) { state_->set_waiter(wakeup); }

  // The weight dropped to keep within the limit since the last call.
  std::size_t take_dropped() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->dropped_weight, 0);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, typename detail::ChannelState<U>::Weigh);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::shared_ptr<detail::Wakeup> arm(Receiver* first, Receiver* second) {
    auto wakeup = std::make_shared<detail::Wakeup>();
    if (first) first->state_->set_waiter(wakeup);
    if (second) second->state_->set_waiter(wakeup);
    return wakeup;
  }

  RecvStatus take_locked(T& out) {
    if (!state_->items.empty()) {
      out = state_->pop_locked();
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
    state_->queued_weight = 0;
    state_->waiter.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// `max_weight` in the units of `weigh` (one per item when it is null).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t max_weight = unbounded,
                                               typename detail::ChannelState<T>::Weigh weigh = nullptr) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->max_weight = max_weight;
  state->weigh = weigh;
  return {Sender<T>(state), Receiver<T>(state)};
}

// A message that carries nothing (stop requests, start-up success).
struct Signal {};

}  // namespace kw
