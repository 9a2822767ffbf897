/*
 * Tests five small base utilities independently of each other: Base64 coding, semantic version
 * parsing and ordering, UUID generation, running a function on a thread with a chosen stack size,
 * and a channel bounded by weight.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/base64.hpp"
#include "base/channel.hpp"
#include "base/semver.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"

using namespace kw;

TEST(Base64, RoundTripsAndRejects) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.raw), c.encoded);
    auto back = base64::decode(c.encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
  }
  // In turn: missing padding, data after padding, a lone character (6 bits, less than one byte), a
  // trailing newline, and a character outside the alphabet.
  for (auto bad : {"Zg", "Zg=a", "Z===", "Zm9v\n", "Zm!v"}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(SemVer, ParsesAndOrders) {
  auto v = SemVer::parse("1.5.15");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 5u);
  EXPECT_EQ(v->patch, 15u);
  for (auto bad : {"1.5", "01.5.15", "1.5.15-", "1.5.x", "v1.5.15", ""}) EXPECT_FALSE(SemVer::parse(bad)) << bad;
  // Numeric parts compare as numbers, not text: beta.2 comes before beta.11, and 1.5.9 before
  // 1.5.15. A pre-release sorts below its release.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                             "1.0.0-rc.1", "1.0.0", "1.5.9", "1.5.15", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1])) << ascending[i];
  // Build metadata takes no part in equality.
  EXPECT_EQ(*SemVer::parse("1.5.15+build.7"), *SemVer::parse("1.5.15"));
}

// Numeric pre-release identifiers have no bound: long ones compare by their digits.
TEST(SemVer, LongNumericPreReleaseIdentifiers) {
  const auto long_one = SemVer::parse("1.2.3-0.2.36018446744073709551616");
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->to_string(), "1.2.3-0.2.36018446744073709551616");
  EXPECT_FALSE(SemVer::parse("1.0.0-018446744073709551616"));  // a leading zero stays refused
  // The first value is the largest that 64 bits hold and the second is one more, so a parser using
  // a fixed-width integer would fail here. The step from twenty nines to a 21-digit number catches
  // plain text comparison, which would put "1..." before "9...".
  const char* ascending[] = {"1.0.0-18446744073709551615", "1.0.0-18446744073709551616", "1.0.0-99999999999999999999",
                             "1.0.0-100000000000000000000", "1.0.0-100000000000000000000.1", "1.0.0-a", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    ASSERT_TRUE(SemVer::parse(ascending[i])) << ascending[i];
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1])) << ascending[i];
    EXPECT_GT(*SemVer::parse(ascending[i + 1]), *SemVer::parse(ascending[i])) << ascending[i];
  }
  EXPECT_EQ(*SemVer::parse("1.0.0-36018446744073709551616"), *SemVer::parse("1.0.0-36018446744073709551616+b"));
}

TEST(Uuid, Version4Form) {
  // The fixed 4 is the version digit; [89ab] is the variant, whose top two bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ThreadWithStack, RunsWithTheRequestedStack) {
  // A frame larger than the default 8 MiB guard would not matter; what we check is that
  // 6 MiB of locals fit, which they do not on a 2 MiB thread.
  auto result = run_on_thread_with_stack(8u << 20, [] {
    // volatile keeps the accesses to both ends of the array, so the compiler cannot drop it and
    // the stack is really used.
    volatile char big[6 << 20];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    return big[0] + big[sizeof big - 1];
  });
  EXPECT_EQ(result, 3);
  // An exception thrown on the new thread reaches the caller with its type kept.
  EXPECT_THROW(run_on_thread_with_stack(1u << 20, []() -> int { throw std::logic_error("x"); }), std::logic_error);
}

TEST(Channel, ALimitedChannelDropsItsOldestItems) {
  using Chunk = std::vector<int>;
  // The second argument weighs an item, so the limit is 1,000 ints in total, not 1,000 chunks.
  auto [tx, rx] = kw::make_channel<Chunk>(1000, [](const Chunk& c) { return c.size(); });
  // Three chunks make 900. The fourth would make 1,200, so the oldest goes; the fifth does the
  // same again, which leaves chunks 2 to 4. Sending still succeeds when something is dropped.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(Chunk(300, i)));  // 1,500 sent
  EXPECT_EQ(rx.take_dropped(), 600u);                                  // the first two
  // Reading the count resets it.
  EXPECT_EQ(rx.take_dropped(), 0u);
  Chunk c;
  for (int i = 2; i < 5; ++i) {
    ASSERT_EQ(rx.try_recv(c), kw::RecvStatus::Item);
    EXPECT_EQ(c, Chunk(300, i));
  }
  ASSERT_TRUE(tx.send(Chunk(1000, 9)));  // exactly the limit: kept
  EXPECT_EQ(rx.take_dropped(), 0u);
  ASSERT_EQ(rx.try_recv(c), kw::RecvStatus::Item);
  EXPECT_EQ(c.size(), 1000u);
}
