#pragma once
// The desktop shell's global-shortcut service: system-wide key combinations, registered
// all or nothing, whose presses and releases reach one handler on the main thread. A
// combination held down yields one press. Keys are named by their Windows virtual-key
// codes, so that the table is the same on every platform.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace kw::shell {

class App;

enum Modifier : std::uint8_t { ctrl = 1, alt = 2, shift = 4, win = 8 };
using Modifiers = std::uint8_t;

struct Shortcut {
  Modifiers modifiers = 0;
  std::uint32_t key = 0;  // virtual-key code
  std::uint32_t id = 0;   // distinct for every shortcut of a table
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState : std::uint8_t { pressed, released };

struct ShortcutEvent {
  std::uint32_t id = 0;
  ShortcutState state = ShortcutState::pressed;
  bool operator==(const ShortcutEvent&) const = default;
};

using ShortcutHandler = std::function<void(App& app, const Shortcut& shortcut, const ShortcutEvent& event)>;

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // Registers every shortcut of the table or none; the error names the combination that
  // could not be had.
  virtual Result<> register_all(App& app, std::vector<Shortcut> table, ShortcutHandler handler) = 0;
};

// "Ctrl+Alt+Shift+PageDown": modifiers in that order, then the key's name on a US layout.
std::string shortcut_text(const Shortcut& shortcut);

// The refusal of a combination that another program holds.
std::string held_by_another_program(const Shortcut& shortcut);

}  // namespace kw::shell
