#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kw;
using namespace std::chrono_literals;

TEST(Runtime, RunsTasksOnItsWorkers) {
  Runtime rt(2);
  EXPECT_EQ(rt.worker_count(), 2u);
  const auto main_id = std::this_thread::get_id();
  auto id = rt.block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(id, main_id);
}

// The workers start one another: all of them still come, and a runtime stopped before they
// all have is stopped whole.
TEST(Runtime, EveryWorkerRunsAtOnce) {
  constexpr unsigned workers = 6;
  Runtime rt(workers);
  std::mutex mutex;
  std::condition_variable changed;
  unsigned arrived = 0;
  // Each job waits until every worker holds one; it gives up after a while, so that a runtime
  // with fewer workers fails the test instead of hanging it.
  auto job = [&] {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    return changed.wait_for(lock, 10s, [&] { return arrived == workers; });
  };
  std::vector<std::future<bool>> met;
  for (unsigned i = 0; i < workers; ++i) met.push_back(asio::post(rt.context(), std::packaged_task<bool()>(job)));
  for (auto& m : met) EXPECT_TRUE(m.get());
}

TEST(Runtime, StoppedAsSoonAsItIsMadeEndsEveryWorker) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt(8);
    rt.stop();
  }
}

TEST(Runtime, BlockingJobsResumeTheCoroutine) {
  Runtime rt(1);
  std::atomic<int> running{0}, peak{0};
  // Four jobs that block at once: the pool grows instead of queueing them behind each other.
  auto task = [&]() -> Task<int> {
    auto job = [&] {
      const int now = ++running;
      int seen = peak.load();
      while (seen < now && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(50ms);
      --running;
      return 1;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c, d] = co_await (rt.run_blocking(job) && rt.run_blocking(job) && rt.run_blocking(job) &&
                                  rt.run_blocking(job));
    co_return a + b + c + d;
  };
  EXPECT_EQ(rt.block_on(task()), 4);
  EXPECT_EQ(peak.load(), 4);
  EXPECT_GE(rt.blocking_pool().thread_count(), 4u);
}

TEST(Runtime, BlockingJobExceptionReachesTheCaller) {
  Runtime rt(1);
  auto task = [&]() -> Task<> { co_await rt.run_blocking([] { throw std::runtime_error("boom"); }); };
  EXPECT_THROW(rt.block_on(task()), std::runtime_error);
}

TEST(Runtime, BlockingPoolNeverExceedsItsLimit) {
  BlockingPool pool(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) pool.post([&] {
      std::this_thread::sleep_for(10ms);
      ++done;
    });
  while (done < 6) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(Runtime, DeadlineRaces) {
  // Declared first: the stubborn job below still reads it until the runtime's pool joins it.
  std::atomic<bool> release{false};
  Runtime rt(2);
  const auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
  auto quick = []() -> Task<int> { co_return 7; };
  auto slow = []() -> Task<int> {
    co_await sleep_for(5s);
    co_return 1;
  };
  EXPECT_EQ(rt.block_on(with_deadline(quick(), soon())), 7);
  EXPECT_EQ(rt.block_on(with_deadline(slow(), soon())), std::nullopt);

  auto hang = []() -> Task<> { co_await sleep_for(10s); };
  auto fine = []() -> Task<> { co_return; };
  EXPECT_FALSE(rt.block_on(deadline_passed(fine(), soon())));
  EXPECT_TRUE(rt.block_on(deadline_passed(hang(), soon())));

  // block_on_until leaves a task that ignores cancellation where it stands.
  auto stubborn = [&]() -> Task<> {
    co_await rt.run_blocking([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on_until(stubborn(), soon()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(rt.block_on_until(fine(), soon()));
  release = true;
}

TEST(Runtime, DeadlinesNestAndLetATasksExceptionThrough) {
  Runtime rt(2);
  const auto in = [](std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; };
  auto slow = []() -> Task<int> {
    co_await sleep_for(5s);
    co_return 1;
  };
  // The outer deadline stops the task under the inner, later one where it stands.
  auto nested = [&]() -> Task<std::optional<std::optional<int>>> {
    co_return co_await with_deadline(with_deadline(slow(), in(10s)), in(100ms));
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(nested()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto failing = []() -> Task<int> {
    throw std::runtime_error("failed");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(with_deadline(failing(), in(1000ms))), std::runtime_error);
}
