// The shell's own page commands and the routing of page calls, on the fake backend.
#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include "config/identity.hpp"
#include "shell/fake/fake_app.hpp"
#include "shell/plugins.hpp"

namespace kw::shell {
namespace {

using json::Json;

// The outcome of one call. The resolver fills exactly one of the two fields, so an answer with
// both empty means that none arrived.
struct Answer {
  std::optional<Json> value;
  std::optional<std::string> error;
};

// Keeps all answers in the order they came instead of the last one, so that a call answered twice
// or not at all shows up in the count.
class RecordingResolver final : public Resolver {
 public:
  void resolve(Json value) override { answers.push_back({std::move(value), std::nullopt}); }
  void reject(std::string error) override { answers.push_back({std::nullopt, std::move(error)}); }
  std::vector<Answer> answers;
};

const std::vector<std::string> all_plugins = {std::string(opener_plugin_name), std::string(updater_plugin_name),
                                              std::string(process_plugin_name),
                                              std::string(global_shortcut_plugin_name)};

// Holds a fake app with three windows and routes calls through the same entry point for all tests.
// The calls go to the shell's commands or to the small program handler below, and the tests then
// read the answer and what the fake app recorded.
class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() {
    // Overlay and answer sit on a monitor with scale factor 1.25. Settings gets no monitor, which
    // gives the tests a window whose current monitor is null.
    const Monitor monitor{"fake-0", {{0, 0}, {2400, 1350}}, {{0, 0}, {2400, 1300}}, 1.25};
    app.add_window("overlay", {.visible = true, .position = {60, 60}, .size = {1100, 600}, .monitor = monitor});
    app.add_window("answer", {.position = {60, 312}, .size = {1100, 650}, .monitor = monitor});
    app.add_window("settings", {.position = {60, 120}, .size = {1100, 700}});
  }

  // Calls `name` with the JSON text `args` from `label` and returns the one answer.
  Answer call(const std::string& name, std::string_view args = "{}", const std::string& label = "overlay",
              bool from_packaged_page = true) {
    // Arguments that don't parse are a mistake in the test itself. That is reported with the text,
    // and the call goes on with an empty object.
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    return call_with(name, parsed.value_or(Json::object()), label, from_packaged_page);
  }

  Answer call_with(const std::string& name, Payload args, const std::string& label = "overlay",
                   bool from_packaged_page = true) {
    // The resolver is shared with the call, so its answers can still be read after routing has
    // returned. The count below is taken at once, so a command that answered later would fail
    // here.
    auto resolver = std::make_shared<RecordingResolver>();
    route_page_call(app, commands, handler, CommandCall{name, std::move(args), label, resolver}, from_packaged_page);
    EXPECT_EQ(resolver->answers.size(), 1u) << name;
    return resolver->answers.empty() ? Answer{} : resolver->answers.front();
  }

  fake::FakeApp app;
  ShellCommands commands{config::build_access_rules(), all_plugins};
  std::vector<std::string> program_calls;
  // Returning false leaves the resolver untouched and tells the router that the name is not the
  // program's, so the router can still give its own answer. A handler that returns true has to
  // have answered.
  CommandHandler handler = [this](App&, CommandCall c) {
    if (c.name != "quit_app") return false;
    program_calls.push_back(c.name + " from " + c.window_label);
    c.resolver->resolve(nullptr);
    return true;
  };
};

TEST_F(ShellCommandsTest, GrantedCommandsWorkFromEveryWindow) {
  for (const std::string label : {"overlay", "answer", "settings"}) {
    // The windows share one operation log, so it is emptied for each round to let the count of one
    // stand for this window alone.
    app.clear_operations();
    const auto a = call("window|set_size", R"({"label":")" + label + R"(","width":800,"height":100})", label);
    EXPECT_FALSE(a.error) << label << ": " << a.error.value_or("");
    EXPECT_EQ(app.operations().size(), 1u) << label;
  }
}

TEST_F(ShellCommandsTest, RejectionsChangeNothing) {
  const std::string settings_title = R"({"label":"settings"})";
  // All rows carry the label of an existing window as their target, so a command that slipped
  // through would leave a trace in the log checked at the end. The rows also tell two refusals
  // apart: a command not granted to the caller, and one that is not supported. A wrong capital, as
  // in Window|hide, counts as not granted.
  struct Case {
    std::string name;
    std::string label;
    bool from_packaged_page;
    std::string error;
  } cases[] = {
      {"window|set_title", "answer", true, "Command window|set_title not allowed by ACL"},
      {"window|set_always_on_top", "overlay", true, "Command window|set_always_on_top not allowed by ACL"},
      {"window|set_ignore_cursor_events", "settings", true, "Command window|set_ignore_cursor_events not allowed by ACL"},
      {"global-shortcut|register", "overlay", true, "Command global-shortcut|register not allowed by ACL"},
      {"window|hide", "elsewhere", true, "Command window|hide not allowed by ACL"},
      {"window|hide", "settings", false, "Command window|hide not allowed by ACL"},
      {"app|version", "overlay", true, "Command app|version is not supported"},
      {"menu|new", "overlay", true, "Command menu|new is not supported"},
      {"updater|check", "overlay", true, "Command updater|check is not supported"},
      {"Window|hide", "overlay", true, "Command Window|hide not allowed by ACL"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.name, settings_title, c.label, c.from_packaged_page);
    // Compares an optional with a string, so a call that succeeds and has no error fails here too.
    EXPECT_EQ(a.error, c.error) << c.name << " from " << c.label;
  }
  EXPECT_TRUE(app.operations().empty());
  EXPECT_TRUE(app.opened_urls().empty());
}

TEST_F(ShellCommandsTest, OpenUrlKeepsToTheScope) {
  const std::string site(config::site_host());
  // The refused rows each miss the scope by one detail: http for https, a longer host name, no
  // slash after the host, the site found merely in the query, or a leading space.
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://" + site + "/pricing", true},
      {"https://" + site + "/", true},
      {"ms-settings:privacy-microphone", true},
      {"x-apple.systempreferences:com.apple.preference.security", true},
      {"http://" + site + "/pricing", false},
      {"https://" + site + ".evil/", false},
      {"https://" + site + "", false},
      {"https://evil.example/?https://" + site + "/", false},
      {" https://" + site + "/", false},
  };
  // Collected in row order, so the final comparison also shows that refused addresses were not
  // opened and that none was opened twice.
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    const auto a = call("opener|open_url", json::write(Json{{"url", c.url}}));
    if (c.opened) {
      EXPECT_FALSE(a.error) << c.url;
      expected_opened.push_back(c.url);
    } else {
      EXPECT_EQ(a.error, "Not allowed to open url " + c.url);
    }
  }
  EXPECT_EQ(app.opened_urls(), expected_opened);
}

// Uses the same access rules as the fixture but an empty plug-in list. Both commands are accepted
// from the overlay in other tests, so the refusal here comes from the missing plug-in.
TEST_F(ShellCommandsTest, PlugInModulesNeedTheirPlugIn) {
  ShellCommands bare{config::build_access_rules(), {}};
  auto resolver = std::make_shared<RecordingResolver>();
  route_page_call(app, bare, handler, CommandCall{"process|exit", Json::object(), "overlay", resolver}, true);
  route_page_call(app, bare, handler,
                  CommandCall{"opener|open_url", Json{{"url", "ms-settings:x"}}, "overlay", resolver}, true);
  // Stops the test on a wrong count, because the lines below index both answers.
  ASSERT_EQ(resolver->answers.size(), 2u);
  EXPECT_EQ(resolver->answers[0].error, "Command process|exit is not supported");
  EXPECT_EQ(resolver->answers[1].error, "Command opener|open_url is not supported");
  EXPECT_TRUE(app.exit_requests().empty());
  EXPECT_TRUE(app.opened_urls().empty());
}

TEST_F(ShellCommandsTest, ProgramCommandsBypassTheRulesAndUnknownNamesAreNotFound) {
  // The last argument says that the call is not from the packaged page. That flag gets window|hide
  // refused above, yet the program's own command still runs.
  EXPECT_FALSE(call("quit_app", "{}", "settings", false).error);
  EXPECT_EQ(program_calls, std::vector<std::string>{"quit_app from settings"});
  // Names must match exactly: a missing letter or a capital is enough to be not found.
  EXPECT_EQ(call("quit_ap").error, command_not_found_text("quit_ap"));
  EXPECT_EQ(call("Quit_app").error, command_not_found_text("Quit_app"));
}

TEST_F(ShellCommandsTest, WindowGeometryIsLogicalOnThePageAndPhysicalInTheShell) {
  // Scale factor 1.25 on the overlay's monitor.
  EXPECT_FALSE(call("window|set_size", R"({"label":"overlay","width":800,"height":44.4})").error);
  // With factor 1.25, width 800 becomes 1000 and height 44.4 becomes 55.5, rounded to 56. The
  // position -10 becomes -12.5 and is rounded away from zero to -13.
  EXPECT_FALSE(call("window|set_position", R"({"label":"overlay","x":-10,"y":100})").error);
  EXPECT_EQ(app.operations(), (std::vector<std::string>{"overlay: set_size 1000 56", "overlay: set_position -13 125"}));

  // Reads back what the two calls above set, so their order matters. Position and size are
  // returned in physical pixels, not divided by the factor again.
  EXPECT_EQ(call("window|outer_position", R"({"label":"overlay"})").value, (Json{{"x", -13}, {"y", 125}}));
  EXPECT_EQ(call("window|inner_size", R"({"label":"overlay"})").value, (Json{{"width", 1000}, {"height", 56}}));
  EXPECT_EQ(call("window|scale_factor", R"({"label":"answer"})").value, Json(1.25));
  EXPECT_EQ(call("window|get_all_windows").value, (Json{"overlay", "answer", "settings"}));
  // Having no monitor is a normal answer with a null value, not an error.
  EXPECT_EQ(call("window|current_monitor", R"({"label":"settings"})").value, Json(nullptr));
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(json::write(*call("window|current_monitor", R"({"label":"answer"})").value),
            R"({"name":"fake-0","position":{"x":0,"y":0},"size":{"width":2400,"height":1350},)"
            R"("workArea":{"position":{"x":0,"y":0},"size":{"width":2400,"height":1300}},"scaleFactor":1.25})");
}

TEST_F(ShellCommandsTest, BadArgumentsAreRejectedWithTheKeyAndCommand) {
  // The error part is a fragment, so the rest of the wording stays free. A number given as text,
  // such as "800", is refused and not converted, while -5 and 1e12 have the right type but fail
  // the range check.
  struct Case {
    std::string name;
    std::string args;
    std::string error_part;
  } cases[] = {
      {"window|show", "{}", "missing field `label`"},
      {"window|show", R"({"label":7})", "`label`"},
      {"window|show", R"({"label":"nowhere"})", "window not found: nowhere"},
      {"window|set_size", R"({"label":"overlay","width":"800","height":100})", "`width`"},
      {"window|set_size", R"({"label":"overlay","width":-5,"height":100})", "`width` is out of range"},
      {"window|set_position", R"({"label":"overlay","x":1e12,"y":0})", "`x` is out of range"},
      {"event|listen", R"({"event":"bad name!"})", "invalid event name"},
      {"event|emit", R"({"payload":1})", "missing field `event`"},
      {"opener|open_url", R"({"url":null})", "`url`"},
      {"process|exit", R"({"code":1.5})", "`code`"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.name, c.args);
    // Stops here if there is no error, since the next lines read its text.
    ASSERT_TRUE(a.error) << c.name << " " << c.args;
    EXPECT_NE(a.error->find(c.name), std::string::npos) << *a.error;
    EXPECT_NE(a.error->find(c.error_part), std::string::npos) << *a.error;
  }
  // Goes through call_with because call can pass nothing but parsed JSON.
  const auto bytes = call_with("window|show", std::vector<unsigned char>{1, 2});
  EXPECT_EQ(bytes.error, "Command window|show takes a JSON object of arguments, not raw bytes");
  // Arguments are checked before anything is done, so none of the refused calls may leave an
  // operation, event or exit request.
  EXPECT_TRUE(app.operations().empty());
  EXPECT_TRUE(app.events().events().empty());
  EXPECT_TRUE(app.exit_requests().empty());
}

TEST_F(ShellCommandsTest, EventsAndProcess) {
  const auto first = call("event|listen", R"({"event":"answer-token"})");
  const auto second = call("event|listen", R"({"event":"kw:ui-prefs"})");
  ASSERT_TRUE(first.value && second.value);
  // Two listeners must get different ids, because unlisten below names its listener by the id that
  // listen returned.
  EXPECT_NE(*first.value, *second.value);
  EXPECT_FALSE(call("event|unlisten", json::write(Json{{"event", "answer-token"}, {"eventId", *first.value}})).error);

  EXPECT_FALSE(call("event|emit", R"({"event":"kw:settings-open","payload":{"tab":"audio"}})").error);
  EXPECT_FALSE(call("event|emit", R"({"event":"kw:settings-close"})").error);
  // Payloads are recorded as JSON text, and an event emitted without one is recorded as null.
  EXPECT_EQ(app.events().events(), (std::vector<fake::EmittedEvent>{{"kw:settings-open", R"({"tab":"audio"})"},
                                                                    {"kw:settings-close", "null"}}));

  EXPECT_FALSE(call("process|exit", R"({"code":3})").error);
  EXPECT_FALSE(call("process|exit").error);
  EXPECT_FALSE(call("process|restart").error);
  // An exit without a code counts as 0. The restart is counted on its own and adds no exit
  // request.
  EXPECT_EQ(app.exit_requests(), (std::vector<std::int32_t>{3, 0}));
  EXPECT_EQ(app.restarts(), 1);
}

}  // namespace
}  // namespace kw::shell
