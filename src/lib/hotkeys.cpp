/*
 * Maps global key combinations to actions and carries them out. shortcut_table gathers the
 * combinations from the same two tables that on_global_shortcut searches when one fires, so a row
 * added to either table shows up in both places. The matching action then goes through perform,
 * which either emits an event to the page or moves, snaps, centres or toggles the windows
 * directly.
 */
#include "lib/hotkeys.hpp"

#include "core/events.hpp"

namespace kw::lib {

namespace {

using shell::alt;
using shell::ctrl;
using shell::shift;

constexpr shell::Modifiers ca = ctrl | alt;
constexpr shell::Modifiers cas = ctrl | alt | shift;

constexpr EmitEvent hotkey(std::string_view text) { return {"hotkey", text}; }
constexpr EmitEvent answer_nav(std::string_view text) { return {"answer-nav", text}; }

void perform(shell::App& app, const HotkeyAction& action) {
  struct Perform {
    shell::App& app;
    // The result of the emit is dropped on purpose: a hotkey has no caller to report a failure to.
    void operator()(const EmitEvent& e) const { (void)app.emit(e.event, core::payload_json(e.text)); }
    void operator()(ToggleWindows) const { toggle_windows(app); }
    void operator()(SnapTo s) const { snap_windows(app, s.edge); }
    void operator()(CenterOverlay) const { center_overlay(app); }
    void operator()(MoveBy m) const { move_windows_by(app, m.dx, m.dy); }
  };
  // The visitor needs an overload for every kind of action, so a new kind without one does not
  // compile.
  std::visit(Perform{app}, action);
}

}  // namespace

// Several combinations may share an action: Ctrl+Alt+S and Ctrl+Alt+1 both emit "screenshot". The
// array size is part of the return type and has to change along with the number of rows.
const std::array<Hotkey, 18>& hotkey_table() {
  static const std::array<Hotkey, 18> table{{
      {{ca, 0x4C, 1}, hotkey("toggle-listen")},         // Ctrl+Alt+L
      {{ca, 0x0D, 2}, hotkey("answer")},                // Ctrl+Alt+Enter
      {{ca, 0xDC, 3}, ToggleWindows{}},                 // Ctrl+Alt+Backslash
      {{ca, 0x53, 4}, hotkey("screenshot")},            // Ctrl+Alt+S
      {{ca, 0x31, 5}, hotkey("screenshot")},            // Ctrl+Alt+1
      {{ca, 0x32, 6}, hotkey("answer")},                // Ctrl+Alt+2
      {{ca, 0x4D, 7}, hotkey("task-mode")},             // Ctrl+Alt+M
      {{ca, 0x33, 8}, hotkey("add-screen")},            // Ctrl+Alt+3
      {{cas, 0x25, 9}, SnapTo{SnapEdge::left}},         // Ctrl+Alt+Shift+Left
      {{cas, 0x27, 10}, SnapTo{SnapEdge::right}},       // Ctrl+Alt+Shift+Right
      {{cas, 0x26, 11}, SnapTo{SnapEdge::top}},         // Ctrl+Alt+Shift+Up
      {{cas, 0x28, 12}, SnapTo{SnapEdge::bottom}},      // Ctrl+Alt+Shift+Down
      {{cas, 0x43, 13}, CenterOverlay{}},               // Ctrl+Alt+Shift+C
      {{cas, 0x21, 14}, answer_nav("scroll-up")},       // Ctrl+Alt+Shift+PageUp
      {{cas, 0x22, 15}, answer_nav("scroll-down")},     // Ctrl+Alt+Shift+PageDown
      {{cas, 0xDB, 16}, answer_nav("prev")},            // Ctrl+Alt+Shift+[
      {{cas, 0xDD, 17}, answer_nav("next")},            // Ctrl+Alt+Shift+]
      {{ca, 0x45, 18}, answer_nav("explain")},          // Ctrl+Alt+E
  }};
  return table;
}

// Steps of 40 along one axis, negative for left and up. An entry whose shortcut is nullopt is
// neither listed by shortcut_table nor matched by on_global_shortcut.
const std::array<MoveEntry, 4>& move_entries() {
  static const std::array<MoveEntry, 4> entries{{
      {std::nullopt, {-40, 0}},
      {std::nullopt, {40, 0}},
      {std::nullopt, {0, -40}},
      {std::nullopt, {0, 40}},
  }};
  return entries;
}

std::vector<shell::Shortcut> shortcut_table() {
  std::vector<shell::Shortcut> out;
  for (const auto& row : hotkey_table()) out.push_back(row.shortcut);
  for (const auto& entry : move_entries())
    if (entry.shortcut) out.push_back(*entry.shortcut);
  return out;
}

void on_global_shortcut(shell::App& app, const shell::Shortcut& shortcut, const shell::ShortcutEvent& event) {
  // A key stroke can report both a press and a release; acting on both would, for example, toggle
  // the windows twice and leave them as they were.
  if (event.state == shell::ShortcutState::released) return;
  // Hotkey rows are searched before move entries and the first match ends the search. A shortcut
  // found in neither table does nothing.
  for (const auto& row : hotkey_table())
    if (row.shortcut == shortcut) return perform(app, row.action);
  for (const auto& entry : move_entries())
    if (entry.shortcut && *entry.shortcut == shortcut) return perform(app, entry.move);
}

}  // namespace kw::lib
