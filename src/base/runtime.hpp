#pragma once
// The async runtime: one io_context run by one worker per logical processor, where every
// asynchronous command and background task runs as a coroutine, and a blocking pool
// (grown on demand, at most 512 threads) for jobs that block.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace kw {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Threads for blocking jobs. A job never waits for a free thread while fewer than
// `max_threads` exist.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);
  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // `workers` 0 means one per logical processor.
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  unsigned worker_count() const { return worker_count_; }

  // Starts a detached task; an escaping exception is logged, never propagated. Every task
  // runs on a strand of its own: the branches of a race inside it (`||`) then never run at
  // once on two workers, so a cancellation cannot slip past an operation being started.
  void spawn(Task<> task);

  // Runs `task` on the workers and blocks the calling thread until it finishes. Never
  // call this from a worker thread.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(task_strand(), std::move(task), asio::use_future).get();
  }

  // Runs `task` on the workers and blocks the calling thread until it finishes or the
  // deadline passes, whichever comes first; true when the deadline came first. A task
  // still running then is left where it stands.
  bool block_on_until(Task<> task, std::chrono::steady_clock::time_point deadline) {
    auto done = asio::co_spawn(task_strand(), std::move(task), asio::use_future);
    return done.wait_until(deadline) == std::future_status::timeout;
  }

  // Runs a blocking function on the pool and resumes the calling coroutine with its result.
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking(F f);

  // Stops the workers; tasks still suspended are dropped.
  void stop();

 private:
  asio::strand<asio::io_context::executor_type> task_strand() { return asio::make_strand(io_); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  BlockingPool pool_;
  const unsigned worker_count_;
  std::thread first_worker_;
  std::vector<std::thread> other_workers_;  // written only by the first worker
};

// The process-wide runtime, started on first use.
Runtime& runtime();

template <class F>
Task<std::invoke_result_t<F>> Runtime::run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto executor = co_await asio::this_coro::executor;
  // A non-null exception_ptr in the completion is rethrown by use_awaitable.
  std::optional<Value> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Value>)>(
          [this, executor, f = std::move(f)](auto handler) mutable {
            auto work = asio::make_work_guard(executor);
            pool_.post([f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
              std::exception_ptr failure;
              std::optional<Value> outcome;
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                  outcome.emplace();
                } else {
                  outcome.emplace(f());
                }
              } catch (...) {
                failure = std::current_exception();
              }
              auto target = asio::get_associated_executor(handler, work.get_executor());
              asio::post(target, [handler = std::move(handler), failure, outcome = std::move(outcome)]() mutable {
                std::move(handler)(failure, std::move(outcome));
              });
            });
          },
          asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

namespace detail {

// What may stop a task that `stoppable` awaits, where it stands, as a race stops its loser.
// Used on the task's strand only.
struct Stopper {
  asio::cancellation_signal signal;
  bool stopped = false;  // by what raced the task, not by the caller's own cancellation
  bool done = false;

  void stop() {
    if (done || stopped) return;
    stopped = true;
    signal.emit(asio::cancellation_type::all);
  }
};

// `task`'s result in an optional: a coroutine spawned to be awaited must give a value that
// can be made empty, for the case it throws.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return co_await std::move(task);
}

// Awaits `task` as a coroutine of its own, which `stopper` may stop and the caller's
// cancellation reaches as well: nullopt when it was stopped, whatever the task made of
// that; else its result, or its exception. Unlike a race (`||`), nothing is waited for once
// the task has ended.
template <class T>
Task<std::optional<T>> stoppable(Task<T> task, std::shared_ptr<Stopper> stopper) {
  const auto executor = co_await asio::this_coro::executor;
  // Awaited on a line of its own: g++ 12 cannot call a member on the awaited value in place.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected())
    caller.assign([stopper](asio::cancellation_type type) {
      if (!stopper->done) stopper->signal.emit(type);
    });
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result = co_await asio::co_spawn(executor, as_optional(std::move(task)),
                                     asio::bind_cancellation_slot(stopper->signal.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  stopper->done = true;
  if (caller.is_connected()) caller.clear();
  if (stopper->stopped) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace detail

// Races `task` against a deadline on the steady clock: nullopt when the deadline came
// first (the task is then cancelled where it stands).
template <class T>
Task<std::optional<T>> with_deadline(Task<T> task, std::chrono::steady_clock::time_point deadline) {
  auto stopper = std::make_shared<detail::Stopper>();
  // Cancelled when it goes; the wait's handler holds nothing of this frame.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([stopper](boost::system::error_code ec) {
    if (!ec) stopper->stop();
  });
  co_return co_await detail::stoppable(std::move(task), stopper);
}

// As above for a task without a result: true when the deadline came first.
Task<bool> deadline_passed(Task<> task, std::chrono::steady_clock::time_point deadline);

// Sleeps on the steady clock.
Task<> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace kw
