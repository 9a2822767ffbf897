#pragma once
// The fake shortcut service: records the registered table, lets a test hold a combination
// as another program would, and fires presses and releases by modifiers and key.
#include <algorithm>
#include <optional>
#include <vector>

#include "shell/shortcuts.hpp"

namespace kw::shell::fake {

class FakeShortcuts : public ShortcutService {
 public:
  Result<> register_all(App& app, std::vector<Shortcut> table, ShortcutHandler handler) override {
    for (const auto& s : table)
      if (is_held(s.modifiers, s.key)) return std::unexpected(held_by_another_program(s));
    app_ = &app;
    table_ = std::move(table);
    handler_ = std::move(handler);
    return {};
  }

  // Test controls and records.
  void hold(Modifiers modifiers, std::uint32_t key) { held_.push_back({modifiers, key, 0}); }
  const std::vector<Shortcut>& table() const { return table_; }

  // Delivers a press (or release) of the registered shortcut with these modifiers and key;
  // false when none is registered.
  bool press(Modifiers modifiers, std::uint32_t key) { return fire(modifiers, key, ShortcutState::pressed); }
  bool release(Modifiers modifiers, std::uint32_t key) { return fire(modifiers, key, ShortcutState::released); }

 private:
  bool is_held(Modifiers modifiers, std::uint32_t key) const {
    return std::ranges::any_of(held_, [&](const Shortcut& h) { return h.modifiers == modifiers && h.key == key; });
  }

  bool fire(Modifiers modifiers, std::uint32_t key, ShortcutState state) {
    const auto it = std::ranges::find_if(table_, [&](const Shortcut& s) { return s.modifiers == modifiers && s.key == key; });
    if (it == table_.end() || !app_ || !handler_) return false;
    handler_(*app_, *it, {it->id, state});
    return true;
  }

  App* app_ = nullptr;
  std::vector<Shortcut> table_;
  ShortcutHandler handler_;
  std::vector<Shortcut> held_;
};

}  // namespace kw::shell::fake
