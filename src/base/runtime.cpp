/*
 * Runs coroutines on io_context worker threads and blocking jobs on a separate pool that adds
 * threads as jobs queue up. `spawn` puts a task on its own strand and logs an exception that
 * escapes it, while `post` passes a job to `work` through a queue. The pool's threads share that
 * queue, the idle count and the stop flag under `mutex_`.
 */
#include "base/runtime.hpp"

#include "base/log.hpp"

namespace kw {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with `mutex_` released, because each thread needs it again before it can return.
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A woken thread still counts as idle until it takes its job, so both counts matter: with one
    // idle thread and one job queued already, a second job gives 1 < 2 and starts a thread.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // Stopping does not discard the queue: a thread returns only when it finds no job left.
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run unlocked so that others can post and take work meanwhile. An exception leaving a
    // job would terminate the process.
    lock.unlock();
    job();
    lock.lock();
  }
}

Runtime::Runtime(unsigned workers, std::size_t max_blocking)
    : guard_(io_.get_executor()),
      pool_(max_blocking),
      worker_count_(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())) {
  // The first worker starts the others: whoever makes the runtime (the program, before its
  // first window) waits for one thread to start, not for one per processor.
  first_worker_ = std::thread([this] {
    other_workers_.reserve(worker_count_ - 1);
    for (unsigned i = 1; i < worker_count_; ++i) other_workers_.emplace_back([this] { io_.run(); });
    io_.run();
  });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  // `run` returns at once on a stopped context, so a worker that starts late ends too.
  io_.stop();
  if (first_worker_.joinable()) first_worker_.join();  // the others have all been started by then
  for (auto& t : other_workers_)
    if (t.joinable()) t.join();
}

void Runtime::spawn(Task<> task) {
  asio::co_spawn(task_strand(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log("[runtime] task failed: {}", e.what());
    } catch (...) {
      log_line("[runtime] task failed");
    }
  });
}

Runtime& runtime() {
  // Never destroyed: tasks may still be running when the process exits.
  static Runtime* instance = new Runtime();
  return *instance;
}

namespace {

// Gives a task without a result a value, since `with_deadline` returns an optional and that cannot
// hold void.
Task<std::monostate> as_value(Task<> task) {
  co_await std::move(task);
  co_return std::monostate{};
}

}  // namespace

Task<bool> deadline_passed(Task<> task, std::chrono::steady_clock::time_point deadline) {
  auto ended = co_await with_deadline(as_value(std::move(task)), deadline);
  co_return !ended;
}

Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kw
