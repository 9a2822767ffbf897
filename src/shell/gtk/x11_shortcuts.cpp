#include "shell/gtk/x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace kw::shell::gtk {

namespace {

constexpr unsigned modifier_bits = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Virtual-key codes to keysyms; letters and digits are computed.
std::optional<KeySym> keysym_of(std::uint32_t key) {
  if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
  if (key >= '0' && key <= '9') return XK_0 + (key - '0');
  static constexpr std::array<std::pair<std::uint32_t, KeySym>, 14> keys{{
      {0x0D, XK_Return}, {0x1B, XK_Escape}, {0x20, XK_space}, {0x21, XK_Prior}, {0x22, XK_Next},
      {0x25, XK_Left}, {0x26, XK_Up}, {0x27, XK_Right}, {0x28, XK_Down}, {0xBC, XK_comma},
      {0xBE, XK_period}, {0xDB, XK_bracketleft}, {0xDC, XK_backslash}, {0xDD, XK_bracketright},
  }};
  for (const auto& [code, sym] : keys)
    if (code == key) return sym;
  return std::nullopt;
}

unsigned x_modifiers(Modifiers m) {
  unsigned out = 0;
  if (m & ctrl) out |= ControlMask;
  if (m & alt) out |= Mod1Mask;
  if (m & shift) out |= ShiftMask;
  if (m & win) out |= Mod4Mask;
  return out;
}

// The modifier bit Num Lock sits on, from the modifier map; 0 when it has none.
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  for (int mod = 0; map && num_lock && mod < 8 && !mask; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
  if (map) XFreeModifiermap(map);
  return mask;
}

class X11Shortcuts final : public ShortcutService {
 public:
  X11Shortcuts()
      : gdk_display_(gdk_display_get_default()),
        display_(GDK_DISPLAY_XDISPLAY(gdk_display_)),
        root_(gdk_get_default_root_window()) {}

  ~X11Shortcuts() override {
    if (filtering_) gdk_window_remove_filter(root_, filter, this);
    ungrab_all();
  }

  Result<> register_all(App& app, std::vector<Shortcut> table, ShortcutHandler handler) override {
    const unsigned num_lock = num_lock_mask(display_);
    lock_variants_ = {0u, static_cast<unsigned>(LockMask)};
    if (num_lock) lock_variants_.insert(lock_variants_.end(), {num_lock, num_lock | LockMask});
    for (const auto& shortcut : table) {
      if (auto grabbed = grab(shortcut); !grabbed) {
        ungrab_all();
        return grabbed;
      }
    }
    app_ = &app;
    handler_ = std::move(handler);
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    gdk_window_add_filter(root_, filter, this);
    filtering_ = true;
    return {};
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned modifiers;
  };

  Result<> grab(const Shortcut& shortcut) {
    const auto sym = keysym_of(shortcut.key);
    const KeyCode keycode = sym ? XKeysymToKeycode(display_, *sym) : 0;
    if (keycode == 0)
      return std::unexpected(fmt::format("{} cannot be registered: no key for it on this keyboard", shortcut_text(shortcut)));
    const unsigned modifiers = x_modifiers(shortcut.modifiers);
    grabs_.push_back({shortcut, keycode, modifiers});
    for (const unsigned variant : lock_variants_) {
      // Without the trap GDK's X error handler would end the process, naming nothing.
      gdk_x11_display_error_trap_push(gdk_display_);
      XGrabKey(display_, keycode, modifiers | variant, GDK_WINDOW_XID(root_), False, GrabModeAsync, GrabModeAsync);
      const int error = gdk_x11_display_error_trap_pop(gdk_display_);
      if (error == BadAccess) return std::unexpected(held_by_another_program(shortcut));
      if (error != 0) return std::unexpected(fmt::format("{} cannot be registered: X error {}", shortcut_text(shortcut), error));
    }
    return {};
  }

  void ungrab_all() {
    if (grabs_.empty()) return;
    gdk_x11_display_error_trap_push(gdk_display_);
    for (const auto& g : grabs_)
      for (const unsigned variant : lock_variants_) XUngrabKey(display_, g.keycode, g.modifiers | variant, GDK_WINDOW_XID(root_));
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    grabs_.clear();
  }

  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type == KeyPress) return self->pressed(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    if (event->type == KeyRelease) return self->released(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    return GDK_FILTER_CONTINUE;
  }

  bool pressed(const XKeyEvent& key) {
    const unsigned modifiers = key.state & modifier_bits;
    const auto it = std::ranges::find_if(grabs_, [&](const Grab& g) { return g.keycode == key.keycode && g.modifiers == modifiers; });
    if (it == grabs_.end()) return false;
    if (!down_.insert(it->shortcut.id).second) return true;  // auto-repeat of a held key
    handler_(*app_, it->shortcut, {it->shortcut.id, ShortcutState::pressed});
    return true;
  }

  // The modifiers may already be up: a release belongs to the held shortcut of its key.
  bool released(const XKeyEvent& key) {
    bool ours = false;
    for (const auto& g : grabs_) {
      if (g.keycode != key.keycode || !down_.erase(g.shortcut.id)) continue;
      ours = true;
      handler_(*app_, g.shortcut, {g.shortcut.id, ShortcutState::released});
    }
    return ours;
  }

  GdkDisplay* gdk_display_;
  Display* display_;
  GdkWindow* root_;
  std::vector<unsigned> lock_variants_;
  std::vector<Grab> grabs_;
  std::set<std::uint32_t> down_;
  App* app_ = nullptr;
  ShortcutHandler handler_;
  bool filtering_ = false;
};

}  // namespace

std::unique_ptr<ShortcutService> make_x11_shortcuts() { return std::make_unique<X11Shortcuts>(); }

}  // namespace kw::shell::gtk
