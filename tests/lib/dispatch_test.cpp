/*
 * Checks how a page's command call finds its row in the command table, has its arguments read and
 * gets its answer. Tests of table rows go through dispatch_command on a fresh test desk; tests of
 * the readers build rows named "probe" and start them directly, since the table does not hold
 * them. A recording resolver keeps the answer's text and thread. Main-thread rows have answered by
 * the time the call returns, so their answer is read at once, while task rows answer from another
 * thread and must be waited for.
 */
#include "lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixtures.hpp"

using namespace kw;
using namespace kw::lib;
using test::call_with;
using test::RecordingResolver;

namespace {

// What one dispatch did: handled tells whether a row took the name, and a name without a row
// leaves answer empty too.
struct Outcome {
  bool handled;
  std::optional<test::Answer> answer;  // as it stood when dispatch returned
};

// Meant for rows that run on the main thread: the answer is taken without waiting, so a task row
// could still be without one. The default resolver is made anew for each call, so answers of
// different calls do not mix.
Outcome dispatch(test::Desk& desk, std::string name, std::string_view args_json,
                 std::shared_ptr<RecordingResolver> resolver = std::make_shared<RecordingResolver>()) {
  const bool handled = dispatch_command(*desk.app, call_with(std::move(name), args_json, resolver));
  return {handled, resolver->answer()};
}

// Runs a main-thread row of our own on the call and returns its answer.
std::string run_raw(const Command& row, shell::App& app, const shell::Payload& args) {
  // The row is started directly, without a lookup by name, which is what lets a test run a row of
  // its own. A row that runs as a task may come back as "unanswered" here.
  auto resolver = std::make_shared<RecordingResolver>();
  shell::CommandCall call{std::string(row.name), args, "overlay", resolver};
  row.start(app, call);
  const auto answer = resolver->answer();
  return answer ? answer->text() : "unanswered";
}

std::string run_row(const Command& row, shell::App& app, std::string_view args_json) {
  // value() throws if the test's own JSON does not parse, so a typo in a case cannot pass as a
  // rejected argument.
  return run_raw(row, app, json::parse(args_json).value());
}

}  // namespace

// The comparison covers names, where each row runs and the order of the rows, so adding, removing
// or moving a row has to be repeated in this list.
TEST(CommandTable, RowsAndWhereTheyRun) {
  const std::vector<std::pair<std::string_view, Runs>> expected{
      {"quit_app", Runs::main},          {"debug_log", Runs::main},
      {"center_overlay_once", Runs::main}, {"pending_update", Runs::main},
      {"install_update", Runs::task},
      {"hide_window", Runs::main},       {"focus_for_input", Runs::main},
      {"restore_float", Runs::main},     {"set_stealth_mode", Runs::main},
      {"check_permissions", Runs::main},
      {"request_screen_access", Runs::task}, {"request_mic_access", Runs::task},
      {"login", Runs::task},             {"restore_session", Runs::task},
      {"me", Runs::task},                {"logout", Runs::task},
      {"get_profile", Runs::task},       {"save_profile", Runs::task},
      {"list_directions", Runs::task},   {"render_diagram", Runs::task},
      {"start_session", Runs::task},     {"stop_session", Runs::task},
      {"set_audio_source", Runs::task},
      {"request_answer", Runs::main},    {"cancel_answer", Runs::main},
      {"solve_screenshot", Runs::main},  {"add_screenshot", Runs::main},
      {"drop_screenshot", Runs::main},   {"clear_screenshots", Runs::main},
      {"explain_selection", Runs::main}, {"set_interview_language", Runs::main},
      {"list_displays", Runs::main},
  };
  std::vector<std::pair<std::string_view, Runs>> rows;
  for (const auto& row : commands()) rows.emplace_back(row.name, row.runs);
  EXPECT_EQ(rows, expected);
}

// Five near misses are made from every row's name. For quit_app they are "Quit_app", " quit_app",
// "quit_app ", "quit_ap" and "quit_apps"; none may be handled or answered.
TEST(CommandTable, OnlyTheWholeExactNameMatches) {
  test::Desk desk;
  for (const auto& row : commands()) {
    const std::string name(row.name);
    std::string upper = name;
    // The arithmetic holds only for a first letter from a to z, so a row name starting with
    // anything else would need another way to build this case.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& wrong : {upper, " " + name, name + " ", name.substr(0, name.size() - 1), name + "s"}) {
      const auto out = dispatch(desk, wrong, "{}");
      EXPECT_FALSE(out.handled) << wrong;
      EXPECT_FALSE(out.answer) << wrong;
    }
  }
  // The empty name and bare parts of names must not match either.
  for (const std::string wrong : {"", "quit", "install", "command"})
    EXPECT_FALSE(dispatch(desk, wrong, "{}").handled) << wrong;
  // A wrong name must also leave no trace: no window operation and no request to exit.
  EXPECT_TRUE(desk.app->operations().empty());
  EXPECT_TRUE(desk.app->exit_requests().empty());
}

// Every page-argument reader, fed raw JSON text so that 1.0 and 1e0 reach it as written.
TEST(ArgumentReaders, AcceptAndRejectAsTheTypeTableSays) {
  test::Desk desk;
  // Returns what the reader produced, so the answer shows the value as the command body would get
  // it.
  const auto echo = [](auto v) { return v; };
  const Command text_row = command("probe", on_main, reads(arg::text("v")), echo);
  const Command flag_row = command("probe", on_main, reads(arg::boolean("v")), echo);
  const Command u32_row = command("probe", on_main, reads(arg::u32("v")), echo);
  // The largest 64-bit value, 18446744073709551615, must come back digit for digit. A double
  // cannot hold it exactly, so the reader may not go through one.
  const Command u64_row = command("probe", on_main, reads(arg::u64("v")), echo);
  // A missing key and an explicit null both read as no value and answer null, while an empty text
  // stays an empty text. A value of another type is still refused, not taken as absent.
  const Command opt_row = command("probe", on_main, reads(arg::optional_text("v")), echo);

  const std::string missing = "reject: command probe missing required key v";
  const std::string invalid = "reject: invalid args `v` for command `probe`: ";
  // One call of a probe row: the row, the page's arguments as JSON text and the answer they must
  // give.
  struct Case {
    const Command* row;
    std::string_view args;
    std::string expected;  // the whole answer, or a prefix for the invalid-arguments text
  } cases[] = {
      {&text_row, R"({"v":"x"})", R"("x")"},
      {&text_row, R"({"v":""})", R"("")"},
      {&text_row, R"({"v":"x","w":1})", R"("x")"},
      {&text_row, R"({})", missing},
      {&text_row, R"({"V":"x"})", missing},
      {&text_row, R"({"v":null})", invalid + "invalid type: null, expected a string for `v`"},
      {&text_row, R"({"v":1})", invalid},
      {&text_row, R"({"v":true})", invalid},
      {&text_row, R"({"v":["x"]})", invalid},
      {&text_row, R"({"v":{}})", invalid},

      {&flag_row, R"({"v":true})", "true"},
      {&flag_row, R"({"v":false})", "false"},
      {&flag_row, R"({"v":1})", invalid},
      {&flag_row, R"({"v":"true"})", invalid},
      {&flag_row, R"({"v":null})", invalid},
      {&flag_row, R"({})", missing},

      {&u32_row, R"({"v":0})", "0"},
      {&u32_row, R"({"v":4294967295})", "4294967295"},
      {&u32_row, R"({"v":4294967296})", invalid},
      {&u32_row, R"({"v":-1})", invalid},
      {&u32_row, R"({"v":1.0})", invalid},
      {&u32_row, R"({"v":1e0})", invalid},
      {&u32_row, R"({"v":"1"})", invalid},
      {&u32_row, R"({"v":null})", invalid},
      {&u32_row, R"({})", missing},

      {&u64_row, R"({"v":0})", "0"},
      {&u64_row, R"({"v":18446744073709551615})", "18446744073709551615"},
      {&u64_row, R"({"v":18446744073709551616})", invalid},
      {&u64_row, R"({"v":-3})", invalid},
      {&u64_row, R"({"v":2.5})", invalid},
      {&u64_row, R"({"v":7.0})", invalid},
      {&u64_row, R"({"v":"7"})", invalid},
      {&u64_row, R"({})", missing},

      {&opt_row, R"({"v":"auto"})", R"("auto")"},
      {&opt_row, R"({"v":""})", R"("")"},
      {&opt_row, R"({"v":null})", "null"},
      {&opt_row, R"({})", "null"},
      {&opt_row, R"({"v":1})", invalid},
      {&opt_row, R"({"v":false})", invalid},
      {&opt_row, R"({"v":[]})", invalid},
      {&opt_row, R"({"v":{}})", invalid},
  };
  for (const auto& c : cases) {
    const auto got = run_row(*c.row, *desk.app, c.args);
    // Invalid arguments are compared by their start, so most cases fix only the command and key
    // and leave the reason open. The case of a null text spells out the reason as well. Everything
    // else must match in full.
    if (c.expected.starts_with("reject: invalid")) EXPECT_TRUE(got.starts_with(c.expected)) << c.args << " → " << got;
    else EXPECT_EQ(got, c.expected) << c.args;
  }
}

// Arguments are read from left to right, and the body runs only when all of them have been read.
// With {} both a and b are missing, yet only a is named; {"a":1} reports the wrong type of a, not
// the missing b.
TEST(ArgumentReaders, ReadInTableOrderAndTheFirstFailureRejects) {
  test::Desk desk;
  int ran = 0;
  // arg::app stands between the two page arguments to show that an injected one takes no key from
  // the page and does not disturb the order.
  const Command row = command("probe", on_main, reads(arg::text("a"), arg::app, arg::u32("b")),
                              [&](const std::string&, shell::App&, std::uint32_t) { ++ran; });
  EXPECT_EQ(run_row(row, *desk.app, "{}"), "reject: command probe missing required key a");
  EXPECT_EQ(run_row(row, *desk.app, R"({"b":1})"), "reject: command probe missing required key a");
  EXPECT_TRUE(run_row(row, *desk.app, R"({"a":1})").starts_with("reject: invalid args `a` for command `probe`"));
  EXPECT_EQ(run_row(row, *desk.app, R"({"a":"x"})"), "reject: command probe missing required key b");
  EXPECT_EQ(ran, 0);
  // A body that returns nothing answers null.
  EXPECT_EQ(run_row(row, *desk.app, R"({"a":"x","b":2})"), "null");
  EXPECT_EQ(ran, 1);
}

// The two bytes spell {}, which as JSON would leave the optional mode absent and be accepted. As
// raw bytes they are not parsed, so even an optional page argument is refused.
TEST(ArgumentReaders, RawBytesRejectPageArgumentsOnly) {
  test::Desk desk;
  const shell::Payload bytes = std::vector<unsigned char>{'{', '}'};
  const Command row = command("probe", on_main, reads(arg::optional_text("mode")), [](auto) {});
  EXPECT_EQ(run_raw(row, *desk.app, bytes),
            "reject: invalid args `mode` for command `probe`: the arguments are raw bytes, not a JSON object");

  // check_permissions reads nothing from the page, so the kind of payload does not matter to it.
  auto resolver = std::make_shared<RecordingResolver>();
  EXPECT_TRUE(dispatch_command(*desk.app, {"check_permissions", bytes, "overlay", resolver}));
  EXPECT_EQ(resolver->answer()->text(), R"({"mic":true,"screenRecording":true})");
}

// Null, an array, a string and a number are all valid JSON but hold no keys. A required argument
// is then reported as missing, not as invalid, and a command that reads none runs as usual.
TEST(ArgumentReaders, NonObjectArgumentsHaveNoKeys) {
  test::Desk desk;
  for (const auto args : {"null", "[]", "\"msg\"", "3"}) {
    EXPECT_EQ(dispatch(desk, "debug_log", args).answer->text(), "reject: command debug_log missing required key msg");
    EXPECT_EQ(dispatch(desk, "check_permissions", args).answer->text(), R"({"mic":true,"screenRecording":true})");
  }
}

TEST(Dispatch, MainCommandsAnswerBeforeReturningOnTheCallingThread) {
  test::Desk desk;
  // Keys that name injected arguments are ignored.
  for (const auto args : {"{}", R"({"app":1,"state":"x","core":null})"}) {
    const auto out = dispatch(desk, "pending_update", args);
    ASSERT_TRUE(out.handled);
    // ASSERT stops the test here, because the lines below dereference the answer.
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->text(), "null");
    // The same thread id shows that the row ran inside the call and was not handed to another
    // thread.
    EXPECT_EQ(out.answer->thread, std::this_thread::get_id());
  }
}

TEST(Dispatch, TasksAnswerFromTheRuntime) {
  test::Desk desk;
  for (const auto name : {"request_screen_access", "request_mic_access"}) {
    auto resolver = std::make_shared<RecordingResolver>();
    ASSERT_TRUE(dispatch_command(*desk.app, call_with(name, R"({"anything":1})", resolver)));
    // The answer comes later from another thread, so the test has to block here before it looks at
    // anything the task did.
    const auto answer = resolver->wait();
    EXPECT_EQ(answer.text(), "true") << name;
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    // A resolver must be answered exactly once.
    EXPECT_EQ(resolver->answers(), 1);
  }
}

// A task row hands over its argument reading too: even a rejected argument is answered from
// another thread, and the body does not run.
TEST(Dispatch, TasksReadTheirArgumentsInTheTask) {
  test::Desk desk;
  int ran = 0;
  const Command row = command("probe", as_task, reads(arg::state, arg::boolean("takeover")),
                              [&](std::shared_ptr<update::UpdateState>, bool takeover) -> Task<bool> {
                                ++ran;
                                // The flag is returned inverted, so the answer "false" for true
                                // shows that the body received the value and its own result was
                                // sent.
                                co_return !takeover;
                              });
  // Waiting before returning keeps the counter ran from being looked at while the task may still
  // be running.
  auto run_task = [&](std::string_view args) {
    auto resolver = std::make_shared<RecordingResolver>();
    shell::CommandCall call = call_with("probe", args, resolver);
    row.start(*desk.app, call);
    return resolver->wait();
  };
  const auto rejected = run_task(R"({"takeover":1})");
  EXPECT_TRUE(rejected.text().starts_with("reject: invalid args `takeover` for command `probe`")) << rejected.text();
  EXPECT_NE(rejected.thread, std::this_thread::get_id());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(run_task(R"({"takeover":true})").text(), "false");
  EXPECT_EQ(ran, 1);
}

// A task can fail in two ways, by returning an error value or by throwing. Both must reach the
// page as a rejection with the error's own text, and neither may leave the call unanswered.
TEST(Dispatch, TaskBodyErrorsReject) {
  test::Desk desk;
  const Command failing = command("probe", as_task, reads(), []() -> Task<std::expected<int, std::string>> {
    co_return std::unexpected(std::string("#session-failed"));
  });
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the lambda would be a plain function that throws when called, not a task that fails.
  const Command throwing = command("probe", as_task, reads(), []() -> Task<> {
    throw std::runtime_error("broken");
    co_return;
  });
  for (const auto* row : {&failing, &throwing}) {
    auto resolver = std::make_shared<RecordingResolver>();
    shell::CommandCall call = call_with("probe", "{}", resolver);
    row->start(*desk.app, call);
    EXPECT_EQ(resolver->wait().text(), row == &failing ? "reject: #session-failed" : "reject: broken");
  }
}

TEST(Commands, CheckPermissionsAndPendingUpdate) {
  test::Desk desk;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(dispatch(desk, "check_permissions", "{}").answer->text(), R"({"mic":true,"screenRecording":true})");
  EXPECT_EQ(dispatch(desk, "pending_update", "{}").answer->text(), "null");
  // The third field is the version, the only part of the pending update that the page gets.
  desk.updates->pending.set(update::PendingUpdate{{}, {}, "1.6.0"});
  EXPECT_EQ(dispatch(desk, "pending_update", "{}").answer->text(), R"("1.6.0")");
  EXPECT_TRUE(desk.updates->pending.get().has_value());  // only read
}

// The msg text is written to stderr after "[ui] " and followed by one line feed, even when it is
// empty. A line break inside the text goes out as it is, so one message can fill several lines. A
// refused call prints nothing.
TEST(Commands, DebugLogWritesThePageTextUnchanged) {
  test::Desk desk;
  struct Case {
    std::string_view args;
    std::string printed;
    std::string answer;
  } cases[] = {
      {R"({"msg":"hello"})", "[ui] hello\n", "null"},
      {R"({"msg":""})", "[ui] \n", "null"},
      {R"({"msg":"two\nlines"})", "[ui] two\nlines\n", "null"},
      {R"({"msg":7})", "", "reject: invalid args `msg` for command `debug_log`: invalid type: number, expected a string for `msg`"},
      {R"({})", "", "reject: command debug_log missing required key msg"},
  };
  for (const auto& c : cases) {
    // The test framework allows one capture of stderr at a time, so each case starts its own and
    // ends it before the next begins.
    testing::internal::CaptureStderr();
    const auto out = dispatch(desk, "debug_log", c.args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.args;
    EXPECT_EQ(out.answer->text(), c.answer);
  }
}

TEST(Commands, QuitAppLogsAndAsksForExitCodeZero) {
  test::Desk desk;
  testing::internal::CaptureStderr();
  const auto out = dispatch(desk, "quit_app", "{}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[exit] quit_app invoked\n");
  EXPECT_EQ(out.answer->text(), "null");
  // The desk's app only records the request with its exit code, so the test program goes on
  // running.
  EXPECT_EQ(desk.app->exit_requests(), std::vector<std::int32_t>{0});
}

// A label that names no window still answers null and does nothing, and the match is
// case-sensitive: "Settings" finds no window. A label of the wrong type is refused before any
// window is touched. hide_window does not read the label, so even 5 is accepted and the overlay
// hides.
TEST(Commands, WindowCommands) {
  struct Case {
    std::string name;
    std::string_view args;
    std::string answer;
    // The order counts: focus_for_input must turn set_no_activate off before it brings the window
    // forward and focuses it.
    std::vector<std::string> operations;
  } cases[] = {
      {"focus_for_input", R"({"label":"settings"})", "null",
       {"settings: set_no_activate off", "settings: bring_to_foreground", "settings: focus"}},
      {"focus_for_input", R"({"label":"nowhere"})", "null", {}},
      {"focus_for_input", R"({"label":"Settings"})", "null", {}},
      {"focus_for_input", R"({"label":5})", "reject: invalid args `label` for command `focus_for_input`: invalid type: number, expected a string for `label`", {}},
      {"focus_for_input", R"({})", "reject: command focus_for_input missing required key label", {}},
      {"restore_float", R"({"label":"settings"})", "null", {"settings: set_no_activate on"}},
      {"restore_float", R"({"label":null})", "reject: invalid args `label` for command `restore_float`: invalid type: null, expected a string for `label`", {}},
      {"restore_float", R"({"label":"nowhere"})", "null", {}},
      {"hide_window", R"({"label":5})", "null", {"overlay: hide"}},
  };
  for (const auto& c : cases) {
    // Each case gets a new desk, so the recorded operations are those of its one call.
    test::Desk desk;
    EXPECT_EQ(dispatch(desk, c.name, c.args).answer->text(), c.answer) << c.name << " " << c.args;
    EXPECT_EQ(desk.app->operations(), c.operations) << c.name << " " << c.args;
  }
}

// The first call places the overlay; any later one must resolve without moving it, so that a
// position chosen since then is kept.
TEST(Commands, CenterOverlayOnceActsOnce) {
  test::Desk desk;
  EXPECT_EQ(dispatch(desk, "center_overlay_once", "{}").answer->text(), "null");
  EXPECT_EQ(desk.overlay->state().position, (shell::Position{520, 12}));
  // Clearing the record and moving the overlay to {1, 2} makes a second centring visible twice
  // over: as a recorded operation and as a changed position.
  desk.app->clear_operations();
  desk.overlay->state().position = {1, 2};
  EXPECT_EQ(dispatch(desk, "center_overlay_once", "{}").answer->text(), "null");
  EXPECT_TRUE(desk.app->operations().empty());
  EXPECT_EQ(desk.overlay->state().position, (shell::Position{1, 2}));
}

TEST(Commands, SetAudioSourceReadsItsTextAndStoresTheChoice) {
  test::Desk desk;
  auto run_task = [&](std::string_view args) {
    auto resolver = std::make_shared<RecordingResolver>();
    EXPECT_TRUE(dispatch_command(*desk.app, call_with("set_audio_source", args, resolver)));
    return resolver->wait().text();
  };
  EXPECT_EQ(run_task("{}"), "reject: command set_audio_source missing required key source");
  EXPECT_TRUE(run_task(R"({"source":1})").starts_with("reject: invalid args `source`"));
  // Still the value of a new desk: neither of the refused calls stored anything.
  EXPECT_EQ(desk.core->audio_source.get(), audio::AudioSource::Both);
  EXPECT_EQ(run_task(R"({"source":"mic"})"), "null");
  EXPECT_EQ(desk.core->audio_source.get(), audio::AudioSource::Mic);
}

// The desk is signed out, so a start with good arguments ends in "not signed in". Bad arguments
// get their own message instead, which shows that they are read before the token step.
TEST(Commands, SessionRowsReadTheirArgumentsFirst) {
  test::Desk desk;
  auto run_task = [&](std::string name, std::string_view args) {
    auto resolver = std::make_shared<RecordingResolver>();
    EXPECT_TRUE(dispatch_command(*desk.app, call_with(std::move(name), args, resolver)));
    return resolver->wait().text();
  };
  EXPECT_EQ(run_task("start_session", "{}"), "reject: command start_session missing required key takeover");
  EXPECT_TRUE(run_task("start_session", R"({"takeover":"yes"})").starts_with("reject: invalid args `takeover`"));
  EXPECT_TRUE(run_task("start_session", R"({"takeover":null})").starts_with("reject: invalid args `takeover`"));
  // Signed out: the start is refused by the token step, the stop always resolves.
  EXPECT_EQ(run_task("start_session", R"({"takeover":false})"), "reject: not signed in");
  // The capture starts only now, so that it holds nothing from the starts above. It ends right
  // after the wait, which means the log line has to be written before the stop is answered.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_task("stop_session", R"({"ignored":1})"), "null");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[session] stop: no active session (no-op)\n");
}
