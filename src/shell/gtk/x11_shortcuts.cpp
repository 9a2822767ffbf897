#include "shell/gtk/x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace kw::shell::gtk {

namespace {

constexpr unsigned modifier_bits = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// A key of the PC keyboard: its place, by XKB key name, and the symbol a US layout gives it,
// which serves a keymap that names no key there; for a letter, the key labelled with it
// comes before its place.
struct KeyPlace {
  std::string name;
  KeySym us_symbol = NoSymbol;
  bool letter = false;
};

// Virtual-key codes to places. A letter means the key labelled with it where the layout has
// one, else the key at the letter's US place (Cyrillic layouts); every other key means the key
// at its place, whatever the layout puts on it, so that every layout has every row.
std::optional<KeyPlace> place_of(std::uint32_t key) {
  // Letter and digit rows, left to right, as they stand on a US keyboard.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> rows{{
      {"AE", "1234567890"}, {"AD", "QWERTYUIOP"}, {"AC", "ASDFGHJKL"}, {"AB", "ZXCVBNM"},
  }};
  for (const auto& [row, letters] : rows) {
    const auto at = key < 0x80 ? letters.find(static_cast<char>(key)) : std::string_view::npos;
    if (at == std::string_view::npos) continue;
    const bool letter = key > '9';
    const KeySym symbol = letter ? XK_a + (key - 'A') : XK_0 + (key - '0');
    return KeyPlace{fmt::format("{}{:02}", row, at + 1), symbol, letter};
  }
  static constexpr std::array<std::tuple<std::uint32_t, const char*, KeySym>, 14> keys{{
      {0x0D, "RTRN", XK_Return}, {0x1B, "ESC", XK_Escape}, {0x20, "SPCE", XK_space}, {0x21, "PGUP", XK_Prior},
      {0x22, "PGDN", XK_Next}, {0x25, "LEFT", XK_Left}, {0x26, "UP", XK_Up}, {0x27, "RGHT", XK_Right},
      {0x28, "DOWN", XK_Down}, {0xBC, "AB08", XK_comma}, {0xBE, "AB09", XK_period},
      {0xDB, "AD11", XK_bracketleft}, {0xDC, "BKSL", XK_backslash}, {0xDD, "AD12", XK_bracketright},
  }};
  for (const auto& [code, name, symbol] : keys)
    if (code == key) return KeyPlace{name, symbol};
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

// The server's keyboard as it is now: key names, symbols, key types, the modifier map and the
// locked group, asked afresh (Xlib's own copy may lag behind a change).
class Keyboard {
 public:
  explicit Keyboard(Display* display)
      : xkb_(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {
    if (xkb_ && XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb_) != Success) names_ok_ = false;
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) group_ = state.locked_group;
  }
  ~Keyboard() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // A letter's key is the one labelled with it, where the current group has one; else, as for
  // every other key, the key at the place, else the first key that carries its US symbol; 0
  // for none.
  KeyCode keycode_of(const KeyPlace& place) const {
    if (place.letter)
      if (const KeyCode labelled = labelled_with(place.us_symbol)) return labelled;
    if (const KeyCode by_name = named(place.name)) return by_name;
    return carrying(place.us_symbol);
  }

  // The modifier bit the key with this symbol sits on; 0 when it has none.
  unsigned modifier_of(KeySym symbol) const {
    const KeyCode key = carrying(symbol);
    return key && xkb_->map && xkb_->map->modmap ? xkb_->map->modmap[key] : 0;
  }

 private:
  static bool same_name(const char* a, std::string_view b) {
    return b.size() <= XkbKeyNameLength && std::strncmp(a, b.data(), b.size()) == 0 &&
           (b.size() == XkbKeyNameLength || a[b.size()] == '\0');
  }

  // A key by its name, or by an alias a keymap gives it (evdev: AC12 for BKSL).
  KeyCode named(std::string_view name) const {
    if (!xkb_ || !names_ok_ || !xkb_->names || !xkb_->names->keys) return 0;
    const XkbNamesPtr names = xkb_->names;
    const auto key_named = [&](std::string_view wanted) -> KeyCode {
      for (int key = xkb_->min_key_code; key <= xkb_->max_key_code; ++key)
        if (same_name(names->keys[key].name, wanted)) return static_cast<KeyCode>(key);
      return 0;
    };
    if (const KeyCode key = key_named(name)) return key;
    for (int i = 0; names->key_aliases && i < names->num_key_aliases; ++i) {
      const XkbKeyAliasRec& alias = names->key_aliases[i];
      if (same_name(alias.alias, name)) return key_named({alias.real, strnlen(alias.real, XkbKeyNameLength)});
    }
    return 0;
  }

  // The first key that gives the letter, small or capital, alone or with Shift, in the current
  // group: the label a user looks for.
  KeyCode labelled_with(KeySym small) const {
    if (!xkb_ || !xkb_->map || !xkb_->map->types) return 0;
    const KeySym capital = small - XK_a + XK_A;
    for (int key = xkb_->min_key_code; key <= xkb_->max_key_code; ++key)
      for (const unsigned shift : {0u, static_cast<unsigned>(ShiftMask)}) {
        unsigned consumed = 0;
        KeySym symbol = NoSymbol;
        if (XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(key), XkbBuildCoreState(shift, group_), &consumed, &symbol) &&
            (symbol == small || symbol == capital))
          return static_cast<KeyCode>(key);
      }
    return 0;
  }

  KeyCode carrying(KeySym symbol) const {
    if (!xkb_ || !xkb_->map || symbol == NoSymbol) return 0;
    for (int key = xkb_->min_key_code; key <= xkb_->max_key_code; ++key) {
      const KeySym* symbols = XkbKeySymsPtr(xkb_, key);
      for (int i = 0; i < XkbKeyNumSyms(xkb_, key); ++i)
        if (symbols[i] == symbol) return static_cast<KeyCode>(key);
    }
    return 0;
  }

  XkbDescPtr xkb_;
  bool names_ok_ = true;
  unsigned group_ = 0;
};

// The X errors of the requests made while it lives, read with one round trip (`error_of` waits
// for the server once), in place of a round trip per request. Errors of other requests, and
// of other displays, go to the handler installed before (GDK's). Main thread only.
class ErrorWatch {
 public:
  explicit ErrorWatch(Display* display) : display_(display), first_(NextRequest(display)) {
    active_ = this;
    previous_ = XSetErrorHandler(on_error);
  }
  ~ErrorWatch() {
    XSetErrorHandler(previous_);
    active_ = nullptr;
  }
  ErrorWatch(const ErrorWatch&) = delete;
  ErrorWatch& operator=(const ErrorWatch&) = delete;

  // The error of the request with this serial, Success for none.
  int error_of(unsigned long serial) {
    if (!synced_) {
      XSync(display_, False);
      synced_ = true;
    }
    const auto it = errors_.find(serial);
    return it == errors_.end() ? Success : it->second;
  }

 private:
  static int on_error(Display* display, XErrorEvent* event) {
    if (active_ && display == active_->display_ && event->serial >= active_->first_) {
      active_->errors_.emplace(event->serial, event->error_code);
      return 0;
    }
    return active_ && active_->previous_ ? active_->previous_(display, event) : 0;
  }

  static inline ErrorWatch* active_ = nullptr;
  Display* display_;
  unsigned long first_;
  XErrorHandler previous_ = nullptr;
  std::map<unsigned long, int> errors_;
  bool synced_ = false;
};

class X11Shortcuts final : public ShortcutService {
 public:
  X11Shortcuts()
      : gdk_display_(gdk_display_get_default()),
        display_(GDK_DISPLAY_XDISPLAY(gdk_display_)),
        root_(gdk_get_default_root_window()) {}

  ~X11Shortcuts() override {
    if (keys_changed_) g_signal_handler_disconnect(gdk_keymap_get_for_display(gdk_display_), keys_changed_);
    if (filtering_) {
      gdk_window_remove_filter(root_, filter, this);
      gdk_window_remove_filter(nullptr, group_filter, this);
    }
    ungrab_all();
  }

  Result<> register_all(App& app, std::vector<Shortcut> table, ShortcutHandler handler) override {
    const Keyboard keyboard(display_);
    num_lock_ = num_lock_of(keyboard);
    // The table up to its first combination without a key; the first failure in table order
    // is the one reported.
    std::vector<Grab> wanted;
    std::optional<std::string> unresolved;
    for (const auto& shortcut : table) {
      auto g = resolve(keyboard, shortcut);
      if (!g) {
        unresolved = g.error();
        break;
      }
      wanted.push_back(*g);
    }
    const auto errors = send_grabs(wanted);
    grabs_ = wanted;
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (const auto refused = std::ranges::find_if(errors[i], [](int e) { return e != Success; }); refused != errors[i].end()) {
        ungrab_all();
        return std::unexpected(refusal(wanted[i].shortcut, *refused));
      }
    if (unresolved) {
      ungrab_all();
      return std::unexpected(*unresolved);
    }
    app_ = &app;
    table_ = std::move(table);
    handler_ = std::move(handler);
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(display_, &opcode, &xkb_event_, &error_base, &major, &minor);
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask, XkbGroupLockMask);
    gdk_window_add_filter(root_, filter, this);
    gdk_window_add_filter(nullptr, group_filter, this);
    filtering_ = true;
    keys_changed_ = g_signal_connect(gdk_keymap_get_for_display(gdk_display_), "keys-changed",
                                     G_CALLBACK(+[](GdkKeymap*, gpointer self) { static_cast<X11Shortcuts*>(self)->follow_keyboard(); }), this);
    return {};
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned modifiers;
    bool operator==(const Grab&) const = default;
  };

  static unsigned num_lock_of(const Keyboard& keyboard) {
    const unsigned num_lock = keyboard.modifier_of(XK_Num_Lock);
    return num_lock == LockMask ? 0 : num_lock;
  }

  // A grab holds for the exact modifier state, so each combination is also grabbed with the
  // locks that may be on.
  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> variants{0u, static_cast<unsigned>(LockMask)};
    if (num_lock_) variants.insert(variants.end(), {num_lock_, num_lock_ | LockMask});
    return variants;
  }

  // The locks a variant adds, as the keys are labelled.
  std::string_view locks_of(unsigned variant) const {
    if (num_lock_ && variant == (num_lock_ | LockMask)) return "Caps Lock and Num Lock";
    if (variant == LockMask) return "Caps Lock";
    if (num_lock_ && variant == num_lock_) return "Num Lock";
    return "no lock";
  }

  // Why a combination, or one lock variant of it ("Ctrl+Alt+L with Num Lock on"), could not be had.
  static std::string refusal(const Shortcut& shortcut, int error, std::string_view locks = {}) {
    const std::string combination = locks.empty() ? shortcut_text(shortcut) : fmt::format("{} with {} on", shortcut_text(shortcut), locks);
    return error == BadAccess ? combination + " is held by another program"
                              : fmt::format("{} cannot be registered: X error {}", combination, error);
  }

  // What of one combination could not be had: nothing, the whole of it, or each refused variant.
  std::vector<std::string> refusals(const Shortcut& shortcut, const std::vector<int>& errors) const {
    if (std::ranges::none_of(errors, [](int e) { return e == Success; })) return {refusal(shortcut, errors.front())};
    const auto variants = lock_variants();
    std::vector<std::string> out;
    for (std::size_t v = 0; v < errors.size(); ++v)
      if (errors[v] != Success) out.push_back(refusal(shortcut, errors[v], locks_of(variants[v])));
    return out;
  }

  static Result<Grab> resolve(const Keyboard& keyboard, const Shortcut& shortcut) {
    const auto place = place_of(shortcut.key);
    const KeyCode keycode = place ? keyboard.keycode_of(*place) : 0;
    if (keycode == 0)
      return std::unexpected(fmt::format("{} cannot be registered: no key for it on this keyboard", shortcut_text(shortcut)));
    return Grab{shortcut, keycode, x_modifiers(shortcut.modifiers)};
  }

  // The X error of every lock variant of each combination (in `lock_variants` order), Success
  // where it was had. All of them go out before a single round trip to the server.
  std::vector<std::vector<int>> send_grabs(const std::vector<Grab>& wanted) {
    ErrorWatch watch(display_);
    const auto variants = lock_variants();
    std::vector<std::vector<unsigned long>> serials(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i)
      for (const unsigned lock : variants) {
        serials[i].push_back(NextRequest(display_));
        XGrabKey(display_, wanted[i].keycode, wanted[i].modifiers | lock, GDK_WINDOW_XID(root_), False, GrabModeAsync,
                 GrabModeAsync);
      }
    std::vector<std::vector<int>> errors;
    for (const auto& sent : serials) {
      auto& of_combination = errors.emplace_back();
      for (const auto serial : sent) of_combination.push_back(watch.error_of(serial));
    }
    return errors;
  }

  // Every lock variant of one grab; releasing one this client does not hold does nothing.
  void ungrab(const Grab& g) {
    gdk_x11_display_error_trap_push(gdk_display_);
    for (const unsigned lock : lock_variants()) XUngrabKey(display_, g.keycode, g.modifiers | lock, GDK_WINDOW_XID(root_));
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

  void ungrab_all() {
    for (const auto& g : grabs_) ungrab(g);
    XFlush(display_);  // released now, not with the next request
    grabs_.clear();
    down_.clear();
  }

  // A new keymap or group may put the keys or Num Lock elsewhere: the table is grabbed again
  // where they are now. Of a combination another client holds in part, the variants that can
  // be had are kept. What cannot be had is logged once: a keymap change comes as several
  // notifications, and the next change may leave it as it was.
  void follow_keyboard() {
    const Keyboard keyboard(display_);
    std::vector<Grab> wanted;
    std::vector<std::string> problems;
    for (const auto& shortcut : table_) {
      if (auto g = resolve(keyboard, shortcut)) wanted.push_back(*g);
      else problems.push_back(g.error());
    }
    const unsigned num_lock = num_lock_of(keyboard);
    if (num_lock == num_lock_ && wanted == grabs_) return;
    ungrab_all();
    num_lock_ = num_lock;
    const auto errors = send_grabs(wanted);
    for (std::size_t i = 0; i < wanted.size(); ++i) std::ranges::move(refusals(wanted[i].shortcut, errors[i]), std::back_inserter(problems));
    grabs_ = std::move(wanted);
    for (const auto& problem : problems)
      if (std::ranges::find(reported_, problem) == reported_.end()) log("[hotkey] after the keyboard changed: {}", problem);
    reported_ = std::move(problems);
  }

  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type == KeyPress) return self->pressed(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    if (event->type == KeyRelease) return self->released(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    return GDK_FILTER_CONTINUE;
  }

  // Another group (layout) may carry the letters on other keys: followed like a new keymap.
  // GDK handles the event too.
  static GdkFilterReturn group_filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    const auto* event = static_cast<const XkbEvent*>(raw);
    if (event->type == self->xkb_event_ && event->any.xkb_type == XkbStateNotify && (event->state.changed & XkbGroupLockMask))
      self->follow_keyboard();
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
  unsigned num_lock_ = 0;  // the modifier Num Lock sits on; 0 for none
  std::vector<Shortcut> table_;
  std::vector<Grab> grabs_;
  std::vector<std::string> reported_;  // what the last regrab could not have
  std::set<std::uint32_t> down_;
  App* app_ = nullptr;
  ShortcutHandler handler_;
  bool filtering_ = false;
  gulong keys_changed_ = 0;
  int xkb_event_ = -1;
};

}  // namespace

std::unique_ptr<ShortcutService> make_x11_shortcuts() { return std::make_unique<X11Shortcuts>(); }

}  // namespace kw::shell::gtk
