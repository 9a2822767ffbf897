/*
 * Table-driven checks of two helpers: one turns an http or https base address into its WebSocket
 * form, the other a signed count of seconds into a steady-clock duration.
 */
#include "core/listening.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/session.hpp"

using namespace kw::core;
using namespace std::chrono_literals;

// Matching ignores letter case and is not tied to the start of the text, and the second pass works
// on the result of the first, so an address holding both schemes changes twice.
TEST(WsBase, FirstHttpsThenFirstHttpRewritten) {
  struct Case {
    std::string base, ws;
  } cases[] = {
      {"https://api.example.test", "wss://api.example.test"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"https://h/", "wss://h/"},
      {"https://a/https://b", "wss://a/https://b"},
      {"https://a/http://b", "wss://a/ws://b"},
      {"HTTPS://h", "wss://h"},
      {"Http://h/HTTP://x", "ws://h/HTTP://x"},
      {"ftp://h", "ftp://h"},
      {"x-http://h", "x-ws://h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_base(c.base), c.ws) << c.base;
}

TEST(HeartbeatInterval, AtLeastASecondAndSaturating) {
  struct Case {
    std::int64_t seconds;
    std::chrono::steady_clock::duration interval;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), 1s},
      {-5, 1s},
      {0, 1s},
      {1, 1s},
      {2, 2s},
      {10, 10s},
      {10'000'000'000, std::chrono::steady_clock::duration::max()},
      {std::numeric_limits<std::int64_t>::max(), std::chrono::steady_clock::duration::max()},
  };
  // In 64-bit nanoseconds about 9.22 billion seconds fit, so ten billion saturates instead of
  // overflowing.
  for (const auto& c : cases) EXPECT_EQ(heartbeat_interval(c.seconds), c.interval) << c.seconds;
  // Just below the limit the interval is still exact, and positive.
  EXPECT_EQ(heartbeat_interval(9'000'000'000), std::chrono::seconds(9'000'000'000));
}
