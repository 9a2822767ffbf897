/*
 * Checks when an access token counts as fresh and what `access_token` does once it no longer is.
 * The freshness cases call `is_fresh` directly, while the others script a reply for the refresh
 * route, sign in with a chosen time left and run the coroutine on the fixture's runtime. The
 * outcome is then read from several sides: the returned value, the tokens held in memory, the
 * refresh token in the credential store, the requests the service received, the stderr lines and
 * the events sent to the page. Replies are scripted before the call that needs them, and a later
 * reply for the same route takes the place of the earlier one.
 */
#include "core/tokens.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "core/http/status_text.hpp"
#include "service_fixture.hpp"
#include "support/held_keyring.hpp"

using namespace kw;
using namespace kw::core;
using test::Reply;
using test::run;

namespace {

class AccessToken : public test::ServiceTest {
 protected:
  // Runs `n` callers of `access_token` at once and gives their results in order.
  std::vector<std::expected<std::string, std::string>> concurrent_callers(int n) {
    std::vector<std::future<std::expected<std::string, std::string>>> futures;
    // All callers are spawned before any result is awaited; waiting inside this loop would run
    // them one after another and nothing would be shared.
    for (int i = 0; i < n; ++i) futures.push_back(asio::co_spawn(runtime().executor(), access_token(*core), asio::use_future));
    std::vector<std::expected<std::string, std::string>> results;
    // Blocks the calling thread until each caller is done, so whatever lets a held reply go has to
    // run on another thread.
    for (auto& f : futures) results.push_back(f.get());
    return results;
  }
};

// Writes the instant `t` as the wall-clock time of a zone `offset_hours` from UTC. The offset is
// added first and the sum is formatted as if it were UTC, so 12:00 UTC with -3 gives
// 09:00:00-03:00. The sign and two padded digits keep the suffix at six characters, +00:00 for
// zero.
std::string rfc3339_at(std::chrono::system_clock::time_point t, int offset_hours) {
  const std::time_t local = std::chrono::system_clock::to_time_t(t) + offset_hours * 3600;
  std::tm parts{};
  gmtime_r(&local, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return fmt::format("{}{:+03d}:00", text, offset_hours);
}

}  // namespace

TEST(TokenSet, FreshWhileMoreThanTheMarginRemains) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto set_expiring = [](std::int64_t s, std::uint32_t ns) { return TokenSet{"a", "r", DateTime{s, ns, 0}}; };
  // The margin is 45 seconds and is exclusive: exactly 45 s left is stale, a single nanosecond
  // more is fresh.
  EXPECT_FALSE(is_fresh(set_expiring(1'700'000'045, 0), now));
  EXPECT_TRUE(is_fresh(set_expiring(1'700'000'045, 1), now));
  EXPECT_TRUE(is_fresh(set_expiring(1'700'000'046, 0), now));
  // An expiry that is empty or only a date gives no usable instant, and the token then counts as
  // stale rather than as valid forever.
  EXPECT_FALSE(is_fresh(token_set_from_auth({"a", "r", ""})));
  EXPECT_FALSE(is_fresh(token_set_from_auth({"a", "r", "2025-01-31"})));
  EXPECT_TRUE(is_fresh(token_set_from_auth({"a", "r", "9999-12-31T23:59:59Z"})));
  // Compared as the instant: 30 s ahead in UTC is stale, the same wall-clock time three
  // hours west of UTC is hours ahead.
  const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(30);
  EXPECT_FALSE(is_fresh(token_set_from_auth({"a", "r", rfc3339_at(soon, 0)})));
  auto west = rfc3339_at(soon, 0);
  // Swaps the six characters of +00:00 for another offset and leaves the clock digits alone, which
  // moves the instant to 3 h 30 s from now.
  west.replace(west.size() - 6, 6, "-03:00");
  EXPECT_TRUE(is_fresh(token_set_from_auth({"a", "r", west})));
}

TEST_F(AccessToken, MarginDecidesWhetherToRefresh) {
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  // The clock runs on between signing in and the check, so one second above the margin is the
  // slack this case has before it would refresh.
  sign_in(std::chrono::seconds(46));
  EXPECT_EQ(run(access_token(*core)), "access-1");
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 0u);

  sign_in(std::chrono::seconds(45));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(access_token(*core)), "access-2");
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "[keyring] refresh token saved\n[auth] access token refreshed\n");
  // The first request the service saw at all, since the call with 46 s left sent none. It carries
  // the refresh token in its body and no Authorization header.
  const auto refresh = service.requests().at(0);
  EXPECT_EQ(refresh.body, R"({"refreshToken":"refresh-1"})");
  EXPECT_FALSE(refresh.header("Authorization"));
  EXPECT_EQ(held_access(), "access-2");
  EXPECT_EQ(stored_refresh(), "refresh-2");
}

TEST_F(AccessToken, NotSignedInSendsNothing) {
  EXPECT_EQ(run(access_token(*core)), std::unexpected(std::string("not signed in")));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccessToken, TenCallersShareOneRefresh) {
  auto gate = std::make_shared<test::Gate>();
  // The gate holds the reply back. Without it the first caller could finish before the others
  // start; they would find a fresh token, and the count of one would prove nothing about sharing.
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")).after(gate));
  sign_in(std::chrono::seconds(0));
  // The gate is opened from a second thread because this one is blocked in `concurrent_callers`
  // until the reply arrives.
  std::thread opener([&] {
    service.wait_for("POST", "/auth/refresh", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the others queue up
    gate->open();
  });
  const auto results = concurrent_callers(10);
  opener.join();
  for (const auto& r : results) EXPECT_EQ(r, "access-2");
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 1u);
}

TEST_F(AccessToken, RejectedRefreshSignsOutEveryWaiter) {
  for (std::uint16_t status : {std::uint16_t{400}, std::uint16_t{401}, std::uint16_t{403}}) {
    auto gate = std::make_shared<test::Gate>();
    service.on("POST", "/auth/refresh", Reply::json(status, R"({"error":"expired"})").after(gate));
    sign_in(std::chrono::seconds(0));
    // Each round ends with the stored token cleared, so it is put back; otherwise the check that
    // it is gone would hold without the code doing anything.
    store_refresh("refresh-1");
    // The service keeps counting across rounds, so each round is measured from its own start: 0,
    // 1, then 2.
    const auto before = service.count("POST", "/auth/refresh");
    std::thread opener([&] {
      service.wait_for("POST", "/auth/refresh", before + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      gate->open();
    });
    ::testing::internal::CaptureStderr();
    const auto results = concurrent_callers(10);
    const auto lines = ::testing::internal::GetCapturedStderr();
    opener.join();
    for (const auto& r : results) EXPECT_EQ(r, std::unexpected(std::string("session expired")));
    EXPECT_EQ(service.count("POST", "/auth/refresh"), before + 1);
    EXPECT_EQ(lines, fmt::format("[auth] refresh rejected ({}); clearing session\n[keyring] refresh token cleared\n",
                                 http::status_text(status)));
    EXPECT_FALSE(core->tokens->get());
    EXPECT_FALSE(stored_refresh());
  }
  // One refusal, one word to the page, however many callers waited on it.
  EXPECT_EQ(page->events(), (std::vector<shell::fake::EmittedEvent>(3, {"signed-out", "null"})));
}

TEST_F(AccessToken, OnlyARefusalOfTheRefreshTokenSignsOut) {
  for (const std::uint16_t status : test::failure_statuses()) {
    sign_in(std::chrono::seconds(0));
    store_refresh("refresh-1");
    // Drops the events of the previous status, so that the checks below see only what this one
    // caused.
    page->clear();
    service.on("POST", "/auth/refresh", test::failure_reply(status));
    ::testing::internal::CaptureStderr();
    const auto result = run(access_token(*core));
    const auto lines = ::testing::internal::GetCapturedStderr();
    if (test::refuses_sign_in(status)) {
      EXPECT_EQ(result, std::unexpected(std::string("session expired"))) << status;
      EXPECT_EQ(lines, fmt::format("[auth] refresh rejected ({}); clearing session\n[keyring] refresh token cleared\n",
                                   http::status_text(status)));
      EXPECT_FALSE(core->tokens->get()) << status;
      EXPECT_FALSE(stored_refresh()) << status;
      EXPECT_EQ(page->events(), (std::vector<shell::fake::EmittedEvent>{{"signed-out", "null"}})) << status;
    } else {
      // A failure that is no refusal of the token is reported with method, path and status, and it
      // leaves both tokens and the page as they were.
      EXPECT_EQ(result, std::unexpected(fmt::format("POST /auth/refresh \u2192 {}", http::status_text(status))));
      EXPECT_EQ(lines, fmt::format("[auth] refresh failed ({}); session kept\n", http::status_text(status)));
      EXPECT_EQ(held_access(), "access-1") << status;
      EXPECT_EQ(stored_refresh(), "refresh-1") << status;
      EXPECT_TRUE(page->events().empty()) << status;
    }
  }
  // Once the service is back, the kept refresh token does its work.
  sign_in(std::chrono::seconds(0));
  store_refresh("refresh-1");
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  EXPECT_EQ(run(access_token(*core)), "access-2");
  // The last request still carries the first refresh token, which shows that the failures before
  // it did not use it up or replace it.
  EXPECT_EQ(service.requests().back().body, R"({"refreshToken":"refresh-1"})");
}

TEST_F(AccessToken, FailuresThatKeepTheSession) {
  sign_in(std::chrono::seconds(0));
  store_refresh("refresh-1");

  // The status is 200 but the expiry is a number where a string is expected, so the whole body
  // fails to decode and none of its tokens may be taken over.
  service.on("POST", "/auth/refresh", Reply::json(200, R"({"accessToken":"a","refreshToken":"r","expiresAt":5})"));
  EXPECT_EQ(run(access_token(*core)), std::unexpected(std::string("bad response: error decoding response body")));
  EXPECT_EQ(held_access(), "access-1");

  service.on("POST", "/auth/refresh", Reply::close());
  auto unreachable = run(access_token(*core));
  ASSERT_FALSE(unreachable);
  // Only the start of the message is compared; what follows the colon is the transport's own
  // wording.
  EXPECT_TRUE(unreachable.error().starts_with("network: error sending request for url (" + service.base_url() +
                                              "/auth/refresh): "))
      << unreachable.error();
  EXPECT_EQ(held_access(), "access-1");
  EXPECT_EQ(stored_refresh(), "refresh-1");
  EXPECT_TRUE(page->events().empty());
}

TEST_F(AccessToken, UnreadableExpiryRefreshesEveryTime) {
  // Here the expiry is a string, so the body decodes, but it is not a timestamp. The new token is
  // handed out yet never counts as fresh, hence one refresh per call.
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2", "1735689600")));
  sign_in(std::chrono::seconds(0));
  EXPECT_EQ(run(access_token(*core)), "access-2");
  EXPECT_EQ(run(access_token(*core)), "access-2");
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 2u);
}

// A keyring slow to keep the new refresh token holds up only the caller whose refresh it is:
// the new access token serves every request from the moment it came.
TEST_F(AccessToken, NewTokensServeWhileTheKeyringIsSlowToKeepThem) {
  using namespace std::chrono_literals;
  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  auto held = std::make_shared<test::HeldKeyring>();
  // Put in place before the refresh starts, so that saving the new refresh token is what stops at
  // the latch.
  use_credential_backend(held);
  sign_in(0s);
  ::testing::internal::CaptureStderr();
  auto refreshing = asio::co_spawn(runtime().executor(), access_token(*core), asio::use_future);
  // From here the refresh has its reply and is stuck in the keyring; the new access token must
  // already be visible.
  ASSERT_TRUE(held->latch.wait_arrived());
  EXPECT_EQ(held_access(), "access-2");
  auto next = asio::co_spawn(runtime().executor(), access_token(*core), asio::use_future);
  // Noted before the latch is released, because afterwards the second caller would finish either
  // way. The check itself waits until both callers are done, so a failure leaves neither of them
  // hanging.
  const bool next_answered = next.wait_for(2s) == std::future_status::ready;
  held->latch.release();
  EXPECT_EQ(refreshing.get(), "access-2");
  EXPECT_EQ(next.get(), "access-2");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(next_answered) << "a request waited for the keyring";
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 1u);
}

TEST_F(AccessToken, AbandonedRefreshReleasesTheLockAndStoresNothing) {
  service.on("POST", "/auth/refresh", Reply::never());
  sign_in(std::chrono::seconds(0));
  // The service never answers, so the deadline of 50 ms is what ends the call, in the middle of
  // the refresh.
  auto outcome = run(with_deadline(access_token(*core), std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(outcome);
  EXPECT_EQ(held_access(), "access-1");

  service.on("POST", "/auth/refresh", Reply::json(200, test::auth_body("access-2", "refresh-2")));
  // Would not get through if the abandoned call still held the lock.
  EXPECT_EQ(run(access_token(*core)), "access-2");
}
