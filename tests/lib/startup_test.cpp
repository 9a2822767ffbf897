/*
 * Checks the program's start and end without a real window system. A ShellBackend that records
 * what it is given shows which plugins, state and handlers the application is built from, and a
 * failing one shows how errors reach standard error and the exit status. Setup runs on a fake desk
 * with update tasks that only count their starts, and the exit hook is judged by the lines it
 * writes. Environment variables, standard error and resource limits belong to the whole process,
 * so each test scopes or captures them, or changes them in a child process.
 */
#include "lib/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sstream>

#include "core/events.hpp"
#include "core/session.hpp"
#include "fixtures.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

using namespace kw;
using namespace kw::lib;

namespace {

// Does nothing when initialized; its name is all a test needs to recognise it in the list of
// plugins.
class NamedPlugin : public shell::Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  shell::Result<> initialize(shell::App&) override { return {}; }

 private:
  std::string name_;
};

// The name is captured by value, so the factory stays usable after this call and makes a new
// plugin each time.
MakePlugin plugin(std::string name) {
  return [name] { return std::make_unique<NamedPlugin>(name); };
}

// Gives the backend something to return from a successful build. Aborting makes a test that enters
// the event loop by mistake fail at once instead of hanging.
class NeverRuns : public shell::Application {
 public:
  shell::AppPtr handle() override { return nullptr; }
  [[noreturn]] void run(shell::RunEventHook) override { std::abort(); }
};

// What `run` handed the backend.
struct Received {
  shell::AppParts parts;
  std::string first_window;
};

// The build function keeps a reference to `received`, which must therefore outlive the backend.
ShellBackend backend_into(Received& received) {
  ShellBackend b;
  b.build = [&received](shell::AppParts parts, const config::AppContext& context)
      -> shell::Result<std::unique_ptr<shell::Application>> {
    received.parts = std::move(parts);
    // Copied into a string, so the label does not depend on the context after the build returns.
    received.first_window = std::string(context.windows[0].label);
    return std::make_unique<NeverRuns>();
  };
  b.url_opener = plugin("opener");
  b.updater = plugin("updater");
  b.process_control = plugin("process");
  b.global_shortcuts = plugin("global-shortcut");
  return b;
}

bool settle_that_hangs(core::AppCore&) {
  // Ten minutes is far beyond the exit deadline, so this can only come back in time by giving up
  // on the task. The lambda captures nothing, so a task left behind has no captured data that
  // could dangle.
  return core::run_exit_settle([]() -> Task<> { co_await sleep_for(std::chrono::minutes(10)); }());
}
bool exit_settle(core::AppCore& core) { return core::run_exit_settle(core); }

// The counter is taken by value, so the coroutine keeps it alive however late it runs. It is
// atomic because the tasks may run on other threads than the test's.
Task<> count_start(std::shared_ptr<std::atomic<int>> counter) {
  ++*counter;
  co_return;
}

// Update tasks that only count their starts.
struct CountedTasks {
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> loops = std::make_shared<std::atomic<int>>(0);
  // The closures hold their own references to the counters, so the tasks may outlive this object,
  // as they can when it is a temporary.
  UpdateTasks tasks() const {
    return {[c = checks](shell::App&) { return count_start(c); }, [l = loops](shell::App&) { return count_start(l); }};
  }
  bool wait_for(int n) const {
    // Polls for up to 500 × 10 ms, about 5 seconds, and stops as soon as both counters reach n.
    // The final test is for equality, so a counter that has gone past n also fails.
    for (int i = 0; i < 500 && (*checks < n || *loops < n); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *checks == n && *loops == n;
  }
};

std::string exit_lines(const shell::RunEvent& event, const ExitSettle& settle = exit_settle) {
  test::Desk desk;
  // Capturing starts after the desk is made and ends after the hook returns, so only the hook's
  // own output is compared.
  testing::internal::CaptureStderr();
  on_run_event_with(*desk.app, event, settle);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Startup, HandsTheBackendPluginsStateHandlerAndHook) {
  test::TempDir data;
  test::ScopedEnv env;
  // Building prepares a data folder under this path, so it is pointed at a temporary one.
  env.set("APPDATA", data.path().string());
  Received received;
  ASSERT_TRUE(build_application(backend_into(received)).has_value());

  // These are views into the plugins' own strings, valid because `received` keeps the plugins for
  // the whole test. The expected order is part of the check.
  std::vector<std::string_view> names;
  for (const auto& p : received.parts.plugins) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"opener", "updater", "process", "global-shortcut"}));
  EXPECT_EQ(received.first_window, "overlay");

  const auto updates = received.parts.state->get<update::UpdateState>();
  EXPECT_FALSE(updates->pending.get().has_value());
  EXPECT_FALSE(updates->checking.load());
  EXPECT_FALSE(received.parts.state->get<core::AppCore>()->device_id.empty());
  EXPECT_TRUE(received.parts.setup);

  // The recorded handler gets a desk of its own, since the recorded build provides no app to call
  // it with. It returns true for a command it knows and false for any other name.
  test::Desk desk;
  auto resolver = std::make_shared<test::RecordingResolver>();
  EXPECT_TRUE(received.parts.command_handler(*desk.app, test::call_with("check_permissions", "{}", resolver)));
  EXPECT_FALSE(received.parts.command_handler(*desk.app, test::call_with("nope", "{}", resolver)));
}

TEST(Startup, ADataFolderThatCannotBeWrittenIsSaidInOneLine) {
  test::TempDir temp;
  // A plain file in the place of the parent folder makes creating a folder below it fail, whatever
  // rights the user running the test has.
  std::ofstream(temp.path() / "a-file") << "APPDATA names this file";
  const auto line = [&](const std::string& appdata) {
    test::ScopedEnv env;
    env.set("APPDATA", appdata);
    Received received;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(build_application(backend_into(received)).has_value());
    std::istringstream lines(testing::internal::GetCapturedStderr());
    // Matching lines are joined, so a message written twice would fail the comparison. The build
    // itself must succeed in either case.
    std::string found;
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("[start] data folder")) found += l;
    return found;
  };
  EXPECT_EQ(line((temp.path() / "a-file").string()),
            "[start] data folder " + (temp.path() / "a-file" / "kestrowl-client").string() +
                ": Not a directory; nothing will be kept between runs");
  // This folder does not exist yet; creating it is normal and must not be reported.
  EXPECT_EQ(line((temp.path() / "fine").string()), "");
}

TEST(Startup, BuildFailureIsFatalWithStatus101) {
  // In this style the death test starts the test program afresh for the child process, which
  // avoids forking while other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir data;
  test::ScopedEnv env;
  env.set("APPDATA", data.path().string());
  ShellBackend failing;
  failing.build = [](shell::AppParts, const config::AppContext&) -> shell::Result<std::unique_ptr<shell::Application>> {
    return std::unexpected(std::string("cannot open display"));
  };
  // The same failure is seen at both levels: build_application returns it as an error, while `run`
  // writes it out and ends the process with status 101.
  EXPECT_EQ(build_application(failing).error(), "building the application failed: cannot open display");
  EXPECT_EXIT(run(failing), testing::ExitedWithCode(101), "building the application failed: cannot open display");
}

TEST(Startup, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir data;
  test::ScopedEnv env;
  env.set("APPDATA", data.path().string());
  ShellBackend writing;
  // Runs inside `run`, with the settings it made: the backend's build writes past a limit.
  writing.build = [&data](shell::AppParts, const config::AppContext&) -> shell::Result<std::unique_ptr<shell::Application>> {
    // `run` is called only inside the death test, so this limit applies to the child process and
    // not to the tests that follow.
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto path = data.path() / "big";
    // The file is unlinked while still open, so nothing remains of it although the child exits
    // without returning to the test.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::unlink(path.c_str());
    const std::string bytes(200, 'x');
    // The limit cuts the first write of 200 bytes to 100. The second starts at the limit and can
    // write nothing; by default that raises SIGXFSZ, which ends the process, so the message with
    // -1 proves that the signal did not do so.
    const ssize_t first = ::write(fd, bytes.data(), bytes.size());
    const ssize_t second = ::write(fd, bytes.data(), bytes.size());
    return std::unexpected(fmt::format("wrote {} then {}: {}", first, second, std::strerror(errno)));
  };
  EXPECT_EXIT(run(writing), testing::ExitedWithCode(101), "building the application failed: wrote 100 then -1: File too large");
}

TEST(CaptureProtection, OffOnlyForValidUnicode) {
  struct Case {
    const char* value;
    bool protect;
  } cases[] = {
      {nullptr, true}, {"", false}, {"1", false}, {"0", false}, {"false", false},
      {"caf\xC3\xA9", false}, {"\xFF", true}, {"a\xC3\x28", true}, {"\xED\xA0\x80", true},  // a lone surrogate
  };
  // The value itself does not matter: "0" and "false" turn protection off just as "1" does, and so
  // does an empty string. Only an absent variable or bytes that are not valid UTF-8 keep it on,
  // such as 0xFF, or 0xC3 followed by a byte that does not continue it.
  for (const auto& c : cases) EXPECT_EQ(capture_protection(c.value), c.protect) << (c.value ? c.value : "(absent)");
}

TEST(SetupApp, AttachesStylesProtectsAndShowsTheOverlay) {
  struct Case {
    std::optional<std::string> env;
    bool protect;
  } cases[] = {{std::nullopt, true}, {"", false}, {"\xFF", true}};
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // The absent case unsets the variable explicitly, so a value in the tester's own environment
    // can't change the result.
    if (c.env) env.set("KW_NO_CAPTURE_PROTECT", *c.env);
    else env.unset("KW_NO_CAPTURE_PROTECT");
    test::Desk desk;
    CountedTasks updates;
    setup_app_with(*desk.app, updates.tasks());
    // The tasks may start on another thread, so the test waits for both before it goes on.
    EXPECT_TRUE(updates.wait_for(1));

    // The event is sent through the core and read from the app, which shows that setup connected
    // the two. The exact list also shows that setup emitted nothing of its own.
    core::emit(*desk.core, "probe", nullptr);
    EXPECT_EQ(desk.app->events().names(), std::vector<std::string>{"probe"});
    for (const auto& w : {desk.overlay, desk.answer, desk.settings}) {
      const auto& s = w->state();
      EXPECT_EQ(s.content_protected, c.protect) << w->label();
      EXPECT_FALSE(s.shadow) << w->label();
      EXPECT_TRUE(s.border_cleared && s.blur_behind) << w->label();
      // Protection and styling apply to all three windows; being shown, focused and non-activating
      // is for the overlay alone.
      const bool overlay = w->label() == "overlay";
      EXPECT_EQ(s.no_activate, overlay) << w->label();
      EXPECT_EQ(s.visible, overlay) << w->label();
      EXPECT_EQ(s.focus_requests, overlay ? 1 : 0) << w->label();
    }
  }
}

TEST(SetupApp, FailedWindowOperationsAreSkipped) {
  test::Desk desk;
  for (const auto* op : {"set_content_protected", "set_no_activate", "set_shadow", "clear_border_colour"})
    desk.overlay->fail(op);
  // The counters belong to a temporary that is gone after this statement; the tasks still hold
  // them.
  setup_app_with(*desk.app, CountedTasks().tasks());
  EXPECT_TRUE(desk.overlay->state().visible);
  EXPECT_EQ(desk.overlay->state().focus_requests, 1);
  // Blurring comes after the failed styling steps, so it shows that they did not end the overlay's
  // styling. Protection on settings shows that the other windows are still handled.
  EXPECT_TRUE(desk.overlay->state().blur_behind);
  EXPECT_TRUE(desk.settings->state().content_protected);
}

TEST(SetupApp, RemovesAnIconLeftFromBeforeAndStartsOneCheckAndTheLoop) {
  test::Desk desk;
  auto& tray = desk.app->fake_tray();
  shell::TrayIconOptions leftover;
  leftover.id = "main";
  // Must succeed, or the later check that the icon is gone would pass without testing anything.
  ASSERT_TRUE(tray.build_icon(std::move(leftover)));
  CountedTasks updates;
  setup_app_with(*desk.app, updates.tasks());
  EXPECT_FALSE(tray.has_icon("main"));
  EXPECT_TRUE(updates.wait_for(1));
  // wait_for returns as soon as each counter reaches 1, so this pause gives an unwanted second
  // start time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*updates.checks, 1);
  EXPECT_EQ(*updates.loops, 1);
}

TEST(ExitHook, OtherEventsAreIgnored) {
  // Each kind carries a code, so it is the kind alone that decides whether the hook acts.
  for (const auto kind : {shell::RunEventKind::Ready, shell::RunEventKind::Exit, shell::RunEventKind::Other})
    EXPECT_EQ(exit_lines({kind, 0}), "");
}

TEST(ExitHook, WritesBothLinesAroundTheSettle) {
  struct Case {
    std::optional<std::int32_t> code;
    std::string first;
  } cases[] = {
      {0, "[exit] ExitRequested (code=Some(0)) — settling session\n"},
      {std::nullopt, "[exit] ExitRequested (code=None) — settling session\n"},
      {2147483647, "[exit] ExitRequested (code=Some(2147483647)) — settling session\n"},
      {-1, "[exit] ExitRequested (code=Some(-1)) — settling session\n"},
  };
  // The line written by the settle has to stand between the hook's two, which fixes the order:
  // announce, settle, report. With no session on the desk the settle ends at once, hence
  // timed_out=false. A missing code is written as None, and the others keep their sign and full
  // range.
  for (const auto& c : cases)
    EXPECT_EQ(exit_lines({shell::RunEventKind::ExitRequested, c.code}),
              c.first + "[session] stop: no active session (no-op)\n[exit] settle finished (timed_out=false)\n");
}

// Keeps the real 3 s deadline.
TEST(ExitHook, ASettleThatHangsIsAbandonedAfterThreeSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exit_lines({shell::RunEventKind::ExitRequested, 0}, settle_that_hangs),
            "[exit] ExitRequested (code=Some(0)) — settling session\n[exit] settle finished (timed_out=true)\n");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the hook really waited, with half a second of slack. The upper one
  // leaves room for a slow machine but is far below the ten minutes of the hanging task.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}
