// The global hotkeys on a real X server (the Xvfb of scripts/with-xvfb): the program's table
// grabbed by the X11 shortcut service, keys pressed through XTest as a keyboard presses
// them, keyboard layouts and keymaps switched with setxkbmap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hotkeys.hpp"
#include "shell/fake/fake_app.hpp"
#include "shell/gtk/x11_shortcuts.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

namespace kw::shell {
void PrintTo(const ShortcutEvent& e, std::ostream* os) {
  *os << (e.state == ShortcutState::pressed ? "press of " : "release of ") << e.id;
}
}  // namespace kw::shell

using namespace kw;
using shell::ShortcutEvent;
using shell::ShortcutState;

namespace {

// Keycodes of the server's default (evdev) keymap, a key's Linux scancode + 8: the keys a
// PC keyboard has at the places of the table's rows, in table order.
constexpr unsigned row_keycodes[] = {46, 36, 51, 39, 10, 11, 58, 12, 113, 114, 111, 116, 54, 112, 117, 34, 35, 26};
constexpr unsigned control_l = 37, alt_l = 64, shift_l = 50;

// The same places under the older xfree86 keycodes, where the arrow and page keys differ.
constexpr unsigned xfree86_left = 100, xfree86_page_down = 105;

// Two letter rows of the table, and keys that carry letters away from their US places.
constexpr std::size_t row_l = 0, row_m = 6;
constexpr unsigned key_ac10 = 47, key_ad10 = 33;  // French M; Dvorak L

// The key of table row `row` in a layout: its US place, but the French M sits on AC10.
unsigned keycode_in(std::string_view layout, std::size_t row) {
  return layout == "fr" && row == row_m ? key_ac10 : row_keycodes[row];
}

void set_keymap(const std::string& options) {
  ASSERT_EQ(std::system(("setxkbmap " + options).c_str()), 0) << options;
}

class X11Hotkeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    keyboard_ = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard_, nullptr);
    set_keymap("-layout us");
  }

  void TearDown() override {
    service_.reset();
    lock(0);
    set_keymap("-layout us");
    XCloseDisplay(keyboard_);
  }

  // A fresh service with the program's table, every shortcut event recorded.
  shell::Result<> register_table() {
    service_ = shell::gtk::make_x11_shortcuts();
    return service_->register_all(app_, lib::shortcut_table(), [this](shell::App&, const shell::Shortcut&, const ShortcutEvent& e) {
      events_.push_back(e);
    });
  }

  // Presses and releases the keycode with the modifiers of table row `row` (from 0), and
  // returns the shortcut events it gave.
  std::vector<ShortcutEvent> press(std::size_t row, unsigned keycode) {
    const auto modifiers = lib::shortcut_table().at(row).modifiers;
    std::vector<unsigned> keys{control_l, alt_l};
    if (modifiers & shell::shift) keys.push_back(shift_l);
    keys.push_back(keycode);
    for (const unsigned k : keys) XTestFakeKeyEvent(keyboard_, k, True, CurrentTime);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) XTestFakeKeyEvent(keyboard_, *k, False, CurrentTime);
    events_.clear();
    settle();
    return events_;
  }

  // Once the server has handled everything sent so far, the events it sent the program
  // are in the program's queue: dispatch them.
  void settle() {
    XSync(keyboard_, False);
    XSync(gdk_x11_get_default_xdisplay(), False);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Turns exactly the lock modifiers in `mask` on, as their keys would: Caps Lock, and Num
  // Lock on Mod2 or, where a test moves it, Mod3.
  void lock(unsigned mask) {
    XkbLockModifiers(keyboard_, XkbUseCoreKbd, LockMask | Mod2Mask | Mod3Mask, mask);
    settle();
  }

  // Switches to the layout `group` of a layout list (from 0), as a layout switch key would.
  void lock_group(unsigned group) {
    XkbLockGroup(keyboard_, XkbUseCoreKbd, group);
    settle();
  }

  unsigned num_lock() { return XkbKeysymToModifiers(keyboard_, XK_Num_Lock); }

  static std::vector<ShortcutEvent> press_and_release(std::size_t row) {
    const auto id = lib::shortcut_table().at(row).id;
    return {{id, ShortcutState::pressed}, {id, ShortcutState::released}};
  }

  Display* keyboard_ = nullptr;
  shell::fake::FakeApp app_;
  std::unique_ptr<shell::ShortcutService> service_;
  std::vector<ShortcutEvent> events_;
};

// Another client's connection, whose refused grabs come back as values.
class OtherClient {
 public:
  OtherClient() : conn_(xcb_connect(nullptr, nullptr)) {}
  ~OtherClient() { xcb_disconnect(conn_); }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // True when the server granted the grab.
  bool grab(unsigned keycode, std::uint16_t modifiers) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    auto cookie = xcb_grab_key_checked(conn_, 0, root, modifiers, static_cast<xcb_keycode_t>(keycode),
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(conn_, cookie), &std::free);
    return error == nullptr;
  }

 private:
  xcb_connection_t* conn_;
};

}  // namespace

TEST_F(X11Hotkeys, EveryRowRegistersAndFiresInEveryLayout) {
  for (const char* layout : {"us", "de", "fr", "ru", "ru,us"}) {
    set_keymap(std::string("-layout ") + layout);
    const auto registered = register_table();
    ASSERT_TRUE(registered) << layout << ": " << registered.error();
    for (std::size_t row = 0; row < std::size(row_keycodes); ++row)
      EXPECT_EQ(press(row, keycode_in(layout, row)), press_and_release(row)) << layout << ", row " << row + 1;
  }
}

TEST_F(X11Hotkeys, LettersAreTheKeysLabelledWithThemInTheCurrentGroup) {
  const struct {
    const char* keymap;
    unsigned group;
    std::size_t row;
    unsigned labelled, us_place;
  } cases[] = {
      {"-layout fr", 0, row_m, key_ac10, row_keycodes[row_m]},
      {"-layout us -variant dvorak", 0, row_l, key_ad10, row_keycodes[row_l]},
      // Grabbed in the first group, followed to the second.
      {"-layout us,fr", 1, row_m, key_ac10, row_keycodes[row_m]},
      {"-layout fr,us", 1, row_m, row_keycodes[row_m], key_ac10},
  };
  for (const auto& c : cases) {
    // The keymap's notifications are dispatched before and after registering, so that a late
    // one cannot regrab the table after the group switch: only the group switch itself may.
    set_keymap(c.keymap);
    settle();
    ASSERT_TRUE(register_table()) << c.keymap;
    settle();
    lock_group(c.group);
    EXPECT_EQ(press(c.row, c.labelled), press_and_release(c.row)) << c.keymap << ", group " << c.group;
    EXPECT_TRUE(press(c.row, c.us_place).empty()) << c.keymap << ", group " << c.group << ": the other key fires too";
    lock_group(0);
  }
}

TEST_F(X11Hotkeys, RowsFireWithNumLockAndCapsLockOn) {
  ASSERT_TRUE(register_table());
  ASSERT_NE(num_lock(), 0u);
  const struct {
    const char* locks;
    unsigned mask;
  } cases[] = {{"Num Lock", num_lock()}, {"Caps Lock", LockMask}, {"both", num_lock() | LockMask}};
  for (const auto& c : cases) {
    lock(c.mask);
    for (std::size_t row = 0; row < std::size(row_keycodes); ++row)
      EXPECT_EQ(press(row, row_keycodes[row]), press_and_release(row)) << c.locks << ", row " << row + 1;
  }
}

TEST_F(X11Hotkeys, ACombinationAnotherClientHoldsFailsTheWholeTableNamingIt) {
  OtherClient other;
  // Only the Caps Lock variant of Ctrl+Alt+M (row 7) is taken.
  ASSERT_TRUE(other.grab(row_keycodes[6], XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK));
  const auto registered = register_table();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "Ctrl+Alt+M is held by another program");
  // Nothing of the rows grabbed before it is kept.
  EXPECT_TRUE(other.grab(row_keycodes[0], XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
  EXPECT_TRUE(other.grab(row_keycodes[1], XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2));
}

TEST_F(X11Hotkeys, ARegrabKeepsTheLockVariantsItCanHaveAndNamesTheOtherOnce) {
  ASSERT_TRUE(register_table());
  // Another client takes Ctrl+Alt+L with Mod3, free while Num Lock is on Mod2 ...
  OtherClient other;
  ASSERT_TRUE(other.grab(row_keycodes[row_l], XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_3));
  // ... and the keymap then moves Num Lock to Mod3, which forces a regrab (one change, several
  // notifications); a later change that moves only M (AC10 gets its letter) regrabs again.
  testing::internal::CaptureStderr();
  XModifierKeymap* map = XGetModifierMapping(keyboard_);
  const KeyCode num_lock_key = XKeysymToKeycode(keyboard_, XK_Num_Lock);
  map = XDeleteModifiermapEntry(map, num_lock_key, Mod2MapIndex);
  map = XInsertModifiermapEntry(map, num_lock_key, Mod3MapIndex);
  ASSERT_EQ(XSetModifierMapping(keyboard_, map), MappingSuccess);
  XFreeModifiermap(map);
  settle();
  KeySym m[] = {XK_m, XK_M};
  XChangeKeyboardMapping(keyboard_, key_ac10, 2, m, 1);
  settle();
  EXPECT_EQ(press(row_m, key_ac10), press_and_release(row_m));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[hotkey] after the keyboard changed: Ctrl+Alt+L with Num Lock on is held by another program\n");
  const struct {
    const char* locks;
    unsigned mask;
  } kept[] = {{"none", 0}, {"Caps Lock", LockMask}, {"Caps Lock and Num Lock", Mod3Mask | LockMask}};
  for (const auto& k : kept) {
    lock(k.mask);
    EXPECT_EQ(press(row_l, row_keycodes[row_l]), press_and_release(row_l)) << k.locks;
  }
  lock(Mod3Mask);
  EXPECT_TRUE(press(row_l, row_keycodes[row_l]).empty()) << "the other client's variant";
}

TEST_F(X11Hotkeys, AKeymapThatMovesKeysIsFollowedWhileRunning) {
  ASSERT_TRUE(register_table());
  set_keymap("-layout us -keycodes xfree86");
  settle();  // the program hears of the new keymap
  EXPECT_EQ(press(8, xfree86_left), press_and_release(8));             // Ctrl+Alt+Shift+Left
  EXPECT_EQ(press(14, xfree86_page_down), press_and_release(14));      // Ctrl+Alt+Shift+PageDown
  EXPECT_EQ(press(0, row_keycodes[0]), press_and_release(0));          // Ctrl+Alt+L stays where it was
  EXPECT_TRUE(press(8, row_keycodes[8]).empty()) << "the old keycode of Left is no longer grabbed";
}
