/*
 * Spells a shortcut as text such as "Ctrl+Shift+A"; the refusal message is built on that same
 * spelling.
 */
#include "shell/shortcuts.hpp"

#include <array>
#include <utility>

namespace kw::shell {

namespace {

// Codes of digits and capital letters equal their ASCII characters, so 0x41 gives "A". A code
// outside the table still gets a text: 0x70 becomes "key 112".
std::string key_name(std::uint32_t key) {
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) return std::string(1, static_cast<char>(key));
  static constexpr std::array<std::pair<std::uint32_t, const char*>, 14> names{{
      {0x0D, "Enter"}, {0x20, "Space"}, {0x21, "PageUp"}, {0x22, "PageDown"}, {0x25, "Left"},
      {0x26, "Up"}, {0x27, "Right"}, {0x28, "Down"}, {0xBC, ","}, {0xBE, "."},
      {0xDB, "["}, {0xDC, "Backslash"}, {0xDD, "]"}, {0x1B, "Escape"},
  }};
  for (const auto& [code, name] : names)
    if (code == key) return name;
  return "key " + std::to_string(key);
}

}  // namespace

std::string shortcut_text(const Shortcut& shortcut) {
  std::string out;
  // This list fixes the order: modifiers 5 (1 + 4) give "Ctrl+Shift+".
  for (const auto& [bit, name] : {std::pair{ctrl, "Ctrl"}, {alt, "Alt"}, {shift, "Shift"}, {win, "Win"}})
    if (shortcut.modifiers & bit) out += std::string(name) + "+";
  return out + key_name(shortcut.key);
}

std::string held_by_another_program(const Shortcut& shortcut) {
  return shortcut_text(shortcut) + " is held by another program";
}

}  // namespace kw::shell
