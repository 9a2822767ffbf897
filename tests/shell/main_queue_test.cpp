// The main thread's FIFO: order, one wake per batch, and work pushed while draining.
#include "shell/main_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kw::shell {
namespace {

TEST(MainQueue, KeepsOrderAndWakesOncePerBatch) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  std::vector<std::string> ran;
  queue.push([&] { ran.push_back("reply 1"); });
  queue.push([&] { ran.push_back("event a"); });
  queue.push([&] { ran.push_back("reply 2"); });
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(ran.empty());  // nothing runs inline, also on the pushing thread
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"reply 1", "event a", "reply 2"}));
  queue.push([] {});
  EXPECT_EQ(wakes, 2);
}

TEST(MainQueue, WorkPushedWhileDrainingRunsInTheNextDrain) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  std::vector<int> ran;
  queue.push([&] {
    ran.push_back(1);
    queue.push([&] { ran.push_back(3); });
  });
  queue.push([&] { ran.push_back(2); });
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(wakes, 2);  // drained again later, not inside this drain
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, PushersNeverWaitForTheMainThread) {
  MainQueue queue([] {});
  std::vector<int> ran;
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) queue.push([&ran, i] { ran.push_back(i); });
  });
  worker.join();  // finishes although nothing drained
  queue.drain();
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace kw::shell
