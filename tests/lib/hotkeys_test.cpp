/*
 * Checks that the program's shortcut table, run through its handler, does the right thing for each
 * key combination. A HotkeyDesk registers the table with a fake shortcut service, the test presses
 * a key, and the desk then shows either an emitted event or a list of window operations. Window
 * rows are not spelled out: the expected list comes from calling the placement function on a
 * second desk in the same start-up state. The last tests cover input that must have no effect and
 * a registration that fails.
 */
#include "lib/hotkeys.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "shell/plugins.hpp"

using namespace kw;
using namespace kw::lib;
using shell::alt;
using shell::ctrl;
using shell::shift;

namespace {

constexpr shell::Modifiers ca = ctrl | alt, cas = ctrl | alt | shift;

// A desk whose shortcut service took the program's table.
struct HotkeyDesk : test::Desk {
  HotkeyDesk() {
    shell::GlobalShortcutPlugin plugin(shortcut_table(), on_global_shortcut);
    EXPECT_TRUE(plugin.initialize(*app));
    // Cleared last, so that operations() lists only what a later key press causes.
    app->clear_operations();
  }
  shell::fake::FakeShortcuts& keys() { return app->fake_shortcuts(); }
};

// The window operations a placement function performs on a fresh desk.
std::vector<std::string> operations_of(const std::function<void(shell::App&)>& operation) {
  // Both desks have to start alike: snapping computes its move from the present window positions,
  // so another starting layout would give other operations.
  test::Desk fresh;
  operation(*fresh.app);
  return fresh.app->operations();
}

}  // namespace

TEST(Hotkeys, EachCombinationDoesItsAction) {
  struct Case {
    const char* name;
    shell::Modifiers modifiers;
    std::uint32_t key;
    std::vector<shell::fake::EmittedEvent> events;
    std::function<void(shell::App&)> operation;  // or a window operation
  };
  const auto hotkey = [](const char* text) {
    // The payload is compared as JSON text, hence the quotes inside the string.
    return std::vector<shell::fake::EmittedEvent>{{"hotkey", std::string("\"") + text + "\""}};
  };
  const auto nav = [](const char* text) {
    return std::vector<shell::fake::EmittedEvent>{{"answer-nav", std::string("\"") + text + "\""}};
  };
  const auto snap = [](SnapEdge edge) { return [edge](shell::App& a) { snap_windows(a, edge); }; };
  const Case cases[] = {
      {"Ctrl+Alt+L", ca, 0x4C, hotkey("toggle-listen"), {}},
      {"Ctrl+Alt+Enter", ca, 0x0D, hotkey("answer"), {}},
      {"Ctrl+Alt+Backslash", ca, 0xDC, {}, [](shell::App& a) { toggle_windows(a); }},
      {"Ctrl+Alt+S", ca, 0x53, hotkey("screenshot"), {}},
      {"Ctrl+Alt+1", ca, 0x31, hotkey("screenshot"), {}},
      {"Ctrl+Alt+2", ca, 0x32, hotkey("answer"), {}},
      {"Ctrl+Alt+M", ca, 0x4D, hotkey("task-mode"), {}},
      {"Ctrl+Alt+3", ca, 0x33, hotkey("add-screen"), {}},
      {"Ctrl+Alt+Shift+Left", cas, 0x25, {}, snap(SnapEdge::left)},
      {"Ctrl+Alt+Shift+Right", cas, 0x27, {}, snap(SnapEdge::right)},
      {"Ctrl+Alt+Shift+Up", cas, 0x26, {}, snap(SnapEdge::top)},
      {"Ctrl+Alt+Shift+Down", cas, 0x28, {}, snap(SnapEdge::bottom)},
      {"Ctrl+Alt+Shift+C", cas, 0x43, {}, [](shell::App& a) { center_overlay(a); }},
      {"Ctrl+Alt+Shift+PageUp", cas, 0x21, nav("scroll-up"), {}},
      {"Ctrl+Alt+Shift+PageDown", cas, 0x22, nav("scroll-down"), {}},
      {"Ctrl+Alt+Shift+[", cas, 0xDB, nav("prev"), {}},
      {"Ctrl+Alt+Shift+]", cas, 0xDD, nav("next"), {}},
      {"Ctrl+Alt+E", ca, 0x45, nav("explain"), {}},
  };
  HotkeyDesk probe;
  // An assertion, because the loop below indexes the registered table by row and must not run past
  // its end.
  ASSERT_EQ(probe.keys().table().size(), std::size(cases));  // no move entries are bound
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& registered = probe.keys().table()[i];
    EXPECT_EQ(shell::shortcut_text(registered), c.name);
    // Identifiers follow the row order from 1, so Ctrl+Alt+L is 1 and Ctrl+Alt+Backslash is 3.
    // Moving a row changes its identifier.
    EXPECT_EQ(registered.id, i + 1) << c.name;

    HotkeyDesk desk;
    ASSERT_TRUE(desk.keys().press(c.modifiers, c.key)) << c.name;
    EXPECT_EQ(desk.app->events().events(), c.events) << c.name;
    // A row that emits an event expects an empty list here, so a stray window move fails it too.
    const auto expected_operations = c.operation ? operations_of(c.operation) : std::vector<std::string>{};
    EXPECT_EQ(desk.app->operations(), expected_operations) << c.name;
    // Without this, a placement function that did nothing would match a shortcut that did nothing.
    if (c.operation) {
      EXPECT_FALSE(expected_operations.empty()) << c.name;
    }
  }
}

TEST(Hotkeys, ReleasesAndUnmatchedShortcutsDoNothing) {
  HotkeyDesk desk;
  EXPECT_TRUE(desk.keys().release(ca, 0x4C));
  EXPECT_TRUE(desk.keys().release(ca, 0xDC));
  const shell::Shortcut unmatched[] = {
      {ca, 0x4C, 2},        // another row's identifier
      {ca | shift, 0x4C, 1},  // another modifier
      {ca, 0x4B, 1},        // another key
      {ca, 0xDC, 99},
  };
  // None of these is a row of the table, so they go straight to the handler, which must match
  // modifiers, key and identifier together.
  for (const auto& s : unmatched) on_global_shortcut(*desk.app, s, {s.id, shell::ShortcutState::pressed});
  EXPECT_TRUE(desk.app->events().events().empty());
  EXPECT_TRUE(desk.app->operations().empty());
}

TEST(Hotkeys, ACombinationHeldElsewhereFailsTheBuildNamingIt) {
  test::Desk desk;
  // Held before the plugin starts. Six rows come before this one in the table, so the empty table
  // at the end shows that none of them stayed registered.
  desk.app->fake_shortcuts().hold(ca, 0x4D);
  shell::GlobalShortcutPlugin plugin(shortcut_table(), on_global_shortcut);
  const auto registered = plugin.initialize(*desk.app);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "Ctrl+Alt+M is held by another program");
  EXPECT_TRUE(desk.app->fake_shortcuts().table().empty());  // all or nothing
}
