/*
 * Drives the update tasks with a scripted updater and checks what they write to stderr, which
 * events they emit, what stays pending and how often the app restarts. The check and install tests
 * build an UpdateDesk, set the updater's hooks, run a check to its end or send the install command
 * through the dispatcher, then read the counters. The delay function is tested from a table. The
 * loop test replaces both the clock's reading and its sleep, so the hours it asks for are recorded
 * instead of waited.
 */
#include "update/tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lib/dispatch.hpp"
#include "lib/fixtures.hpp"
#include "scripted_updater.hpp"

using namespace kw;
using namespace std::chrono;
using update::UpdateInfo;

namespace {

const UpdateInfo offered{"1.6.0", "https://updates.example/kestrowl", 7, "signature"};

// The tasks reach the updater through updates->get_updater, so the object they call is the one
// whose hooks and counters the test holds.
struct UpdateDesk : test::Desk {
  std::shared_ptr<test::ScriptedUpdater> updater = std::make_shared<test::ScriptedUpdater>();
  UpdateDesk() { updates->get_updater = test::serve(updater); }

  // One check to its end; what it wrote.
  std::string check() {
    // GoogleTest allows one stderr capture at a time, so a caller must close its own before it
    // calls check().
    testing::internal::CaptureStderr();
    runtime().block_on(update::check_for_update(*app));
    return testing::internal::GetCapturedStderr();
  }

  // Returns without waiting, because a successful install restarts the app and gives no answer.
  // The caller waits on the resolver when it expects an answer, or polls the restart count
  // otherwise.
  std::shared_ptr<test::RecordingResolver> install() {
    auto resolver = std::make_shared<test::RecordingResolver>();
    EXPECT_TRUE(lib::dispatch_command(*app, test::call_with("install_update", "{}", resolver)));
    return resolver;
  }
};

template <class F>
bool eventually(F done) {
  // Polls for about five seconds at least (1000 rounds of 5 ms), then asks once more for the
  // result. The condition is evaluated repeatedly, so it must not change what it tests.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(5));
  return done();
}

}  // namespace

TEST(CheckForUpdate, WritesItsLinesAndHoldsADownloadedUpdate) {
  using Check = update::Result<std::optional<UpdateInfo>>;
  using Download = update::Result<std::string>;
  struct Case {
    const char* name;
    bool unavailable;
    Check check;
    Download download;
    std::string lines;
  } cases[] = {
      {"unavailable", true, {}, {}, "[update] updater unavailable: no key\n"},
      {"offline", false, std::unexpected(std::string("dns error")), {}, "[update] check failed (offline?): dns error\n"},
      {"up to date", false, std::optional<UpdateInfo>(), {}, "[update] up to date\n"},
      {"download fails", false, std::optional(offered), std::unexpected(std::string("Download request failed with status: 404 Not Found")),
       "[update] 1.6.0 available, downloading in background…\n"
       "[update] download failed: Download request failed with status: 404 Not Found\n"},
      {"downloaded", false, std::optional(offered), std::string("package"),
       "[update] 1.6.0 available, downloading in background…\n[update] 1.6.0 downloaded, waiting for the user\n"},
  };
  for (const auto& c : cases) {
    UpdateDesk desk;
    // This replaces the updater served by the desk's constructor, so the hooks set below are not
    // reached in this case.
    if (c.unavailable)
      desk.updates->get_updater = [](shell::App&) -> update::Result<std::shared_ptr<update::Updater>> {
        return std::unexpected(std::string("no key"));
      };
    // Both hooks refer to the current case. That holds because check() blocks until the task is
    // done, within the same iteration.
    desk.updater->on_check = [&] { return c.check; };
    desk.updater->on_download = [&](const UpdateInfo&) { return c.download; };
    EXPECT_EQ(desk.check(), c.lines) << c.name;
    EXPECT_FALSE(desk.updates->checking) << c.name;
    // Cases that never reach a download leave it as {}, which is a success with an empty string.
    // has_value() alone would count them as held, so the text must also be non-empty.
    const bool held = c.download.has_value() && !c.download->empty();
    EXPECT_EQ(update::pending_update_version(*desk.updates), held ? std::optional<std::string>("1.6.0") : std::nullopt)
        << c.name;
    using Events = std::vector<shell::fake::EmittedEvent>;
    // The payload is JSON text, so the version keeps its quotation marks.
    const Events ready{{"update-ready", R"("1.6.0")"}};
    EXPECT_EQ(desk.app->events().events(), held ? ready : Events{}) << c.name;
    if (held) {
      const auto pending = update::take_pending_update(*desk.updates);
      EXPECT_EQ(pending->update, offered);
      EXPECT_EQ(pending->bytes, "package");
    }
  }
}

TEST(CheckForUpdate, AHeldUpdateSilencesLaterChecks) {
  UpdateDesk desk;
  desk.updater->on_check = [] { return std::optional(offered); };
  desk.check();
  // The first check has emitted update-ready. Clearing it lets the last expectation show that the
  // later checks emit nothing.
  desk.app->events().clear();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(desk.check(), "");
  EXPECT_EQ(desk.updater->checks, 1);
  EXPECT_EQ(desk.updater->downloads, 1);
  EXPECT_TRUE(desk.app->events().events().empty());
}

TEST(CheckForUpdate, TwoChecksAtOnceRunOnce) {
  UpdateDesk desk;
  // Keeps the first check inside the updater, so that `checking` is still set when the second one
  // starts.
  desk.updater->hold_check = true;
  runtime().spawn(update::check_for_update(*desk.app));
  // Without this wait the second check could reach the updater first, be held there itself, and
  // block_on would not return.
  ASSERT_TRUE(eventually([&] { return desk.updater->checks == 1; }));
  EXPECT_EQ(desk.check(), "");  // the second stops at once
  desk.updater->hold_check = false;
  // The check count is already 1 at this point, so the flag is what tells that the first check has
  // ended.
  ASSERT_TRUE(eventually([&] { return !desk.updates->checking; }));
  EXPECT_EQ(desk.updater->checks, 1);
  EXPECT_EQ(desk.check(), "[update] up to date\n");  // and the next one runs
}

TEST(CheckForUpdate, AnEscapingErrorStillClearsChecking) {
  UpdateDesk desk;
  // Thrown, not returned as an error, yet the same line is expected. If the exception skipped the
  // reset of `checking`, later checks would stop at once.
  desk.updater->on_check = []() -> update::Result<std::optional<UpdateInfo>> { throw std::runtime_error("boom"); };
  EXPECT_EQ(desk.check(), "[update] check failed (offline?): boom\n");
  EXPECT_FALSE(desk.updates->checking);
}

// The expected delay is 10,800 s plus as many seconds as the sub-second nanoseconds leave after
// division by 3,600. For 999,999,900 ns the remainder is 2,700, which gives 13,500 s. A time
// before 1970 gets the bare 10,800 s.
TEST(UpdateDelay, SubSecondPartChoosesTheAddedDelay) {
  struct Case {
    nanoseconds since_epoch;
    seconds delay;
  } cases[] = {
      {nanoseconds(0), seconds(10'800)},
      {nanoseconds(100), seconds(10'900)},
      {nanoseconds(3'500), seconds(14'300)},
      {nanoseconds(3'600), seconds(10'800)},
      {nanoseconds(999'999'900), seconds(13'500)},
      {seconds(1'700'000'000) + nanoseconds(3'599), seconds(14'300)},  // truncated to whole 100 ns
      {seconds(1'700'000'000) + nanoseconds(3'650), seconds(10'800)},
      {-nanoseconds(1), seconds(10'800)},
      {-seconds(86'400) + nanoseconds(3'500), seconds(10'800)},  // before 1970
  };
  // The cast to the clock's own tick truncates towards zero, so -1 ns becomes the epoch itself
  // when a tick is 100 ns.
  for (const auto& c : cases)
    EXPECT_EQ(update::update_delay(system_clock::time_point(duration_cast<system_clock::duration>(c.since_epoch))),
              c.delay)
        << c.since_epoch.count();
}

namespace {

// Shared between the loop's thread and the test. It is held by shared_ptr because the loop is
// never stopped and its last sleep may outlive the test.
struct LoopRecord {
  std::mutex mutex;
  std::vector<seconds> delays;
};

// The parameters are taken by value so that the coroutine frame owns them across the suspension.
Task<> record_sleep(std::shared_ptr<LoopRecord> record, seconds delay) {
  std::size_t n = 0;
  {
    // The lock ends before the co_await. Held across it, it would block the test, which polls the
    // delays under the same mutex.
    std::lock_guard lock(record->mutex);
    record->delays.push_back(delay);
    n = record->delays.size();
  }
  // The first three calls return at once, so three rounds take no real time. The fourth parks the
  // loop, which keeps the number of checks at three.
  if (n > 3) co_await sleep_for(hours(24));  // the test has seen enough
}

}  // namespace

TEST(UpdateLoop, SleepsThenChecksAgainAndAgain) {
  UpdateDesk desk;
  auto record = std::make_shared<LoopRecord>();
  std::atomic<int> tick{0};
  update::LoopClock clock;
  // Each reading is 100 ns later than the one before, so each round asks for 100 s more: 10,900,
  // 11,000, 11,100 and 11,200. A second reading within a round would show up as a gap.
  clock.now = [&tick] {
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(100 * ++tick)));
  };
  clock.sleep = [record](seconds d) { return record_sleep(record, d); };
  testing::internal::CaptureStderr();
  runtime().spawn(update::update_loop(*desk.app, clock));
  // The loop sleeps before it checks, so a fourth recorded delay means that the third check has
  // finished and its line is written.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(record->mutex);
    return record->delays.size() == 4;
  }));
  const auto lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(desk.updater->checks, 3);  // one after each of the first three sleeps
  EXPECT_EQ(lines, "[update] up to date\n[update] up to date\n[update] up to date\n");
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->delays, (std::vector<seconds>{seconds(10'900), seconds(11'000), seconds(11'100), seconds(11'200)}));
}

TEST(InstallUpdate, NothingHeldAnswersNullAndWritesNothing) {
  UpdateDesk desk;
  testing::internal::CaptureStderr();
  EXPECT_EQ(desk.install()->wait().text(), "null");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(desk.updater->installs, 0);
  EXPECT_EQ(desk.app->restarts(), 0);
}

TEST(InstallUpdate, AFailureRejectsAndKeepsTheUpdateForAnotherTry) {
  UpdateDesk desk;
  // Stored directly, so the test needs no check or download first.
  update::store_pending_update(*desk.updates, {offered, "package", "1.6.0"});
  desk.updater->on_install = [](const UpdateInfo&, const std::string&) -> update::Result<> {
    return std::unexpected(std::string("disk full"));
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(desk.install()->wait().text(), "reject: disk full");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[update] installing 1.6.0 and relaunching\n[update] install failed: disk full\n");
  EXPECT_EQ(update::pending_update_version(*desk.updates), "1.6.0");
  EXPECT_EQ(desk.app->restarts(), 0);

  std::string installed;
  desk.updater->on_install = [&](const UpdateInfo&, const std::string& bytes) {
    installed = bytes;
    return update::Result<>{};
  };
  const auto resolver = desk.install();
  // Waiting on the resolver would not end here, since a successful install leaves it unanswered.
  ASSERT_TRUE(eventually([&] { return desk.app->restarts() == 1; }));
  EXPECT_EQ(installed, "package");
  // Leaves time for a late answer or a second restart to appear before the test expects neither.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(resolver->answers(), 0);  // the restart ends the process; nothing answers
  EXPECT_EQ(desk.app->restarts(), 1);
  EXPECT_FALSE(update::has_pending_update(*desk.updates));
}

TEST(InstallUpdate, AnUpdateStoredDuringAFailedInstallIsKept) {
  UpdateDesk desk;
  update::store_pending_update(*desk.updates, {offered, "old", "1.6.0"});
  desk.updater->on_install = [&](const UpdateInfo&, const std::string&) -> update::Result<> {
    // Stores another update while the first is being installed. The failure that follows must not
    // put the old one back over it, and the differing version shows which one stayed.
    update::store_pending_update(*desk.updates, {offered, "newer", "1.6.1"});
    return std::unexpected(std::string("disk full"));
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(desk.install()->wait().text(), "reject: disk full");
  // Ends the capture and drops its text, so that a later test can start its own.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(update::pending_update_version(*desk.updates), "1.6.1");
}
