#pragma once
// The eighteen global hotkeys: each press either tells the pages (`hotkey`, `answer-nav`)
// or moves the windows directly, on the main thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/placement.hpp"
#include "shell/app.hpp"

namespace kw::lib {

struct EmitEvent {
  std::string_view event;  // "hotkey" or "answer-nav"
  std::string_view text;
};
struct ToggleWindows {};
struct SnapTo {
  SnapEdge edge;
};
struct CenterOverlay {};
struct MoveBy {
  std::int32_t dx, dy;
};
using HotkeyAction = std::variant<EmitEvent, ToggleWindows, SnapTo, CenterOverlay, MoveBy>;

struct Hotkey {
  shell::Shortcut shortcut;
  HotkeyAction action;
};

// The table in registration order, identifiers 1 to 18.
const std::array<Hotkey, 18>& hotkey_table();

// The four optional move entries (40 physical pixels each way). None is bound on this
// platform, so nothing is registered for them.
struct MoveEntry {
  std::optional<shell::Shortcut> shortcut;
  MoveBy move;
};
const std::array<MoveEntry, 4>& move_entries();

// What the shortcut service registers: the table's shortcuts, then the bound move entries.
std::vector<shell::Shortcut> shortcut_table();

// Runs the action of the entry equal to `shortcut` (modifiers, key and identifier) on a
// press; a release, or a shortcut that matches nothing, does nothing.
void on_global_shortcut(shell::App& app, const shell::Shortcut& shortcut, const shell::ShortcutEvent& event);

}  // namespace kw::lib
