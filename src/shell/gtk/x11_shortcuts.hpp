#pragma once
// Global shortcuts on X11, on GDK's own display: each combination is grabbed on the root
// window with every lock variant (none, Caps Lock, Num Lock, both), and a GDK filter on
// the root turns the grabbed keys' presses and releases into shortcut events on the main
// loop. A letter is the key labelled with it in the current group, where the group has one;
// the grabs follow keymap and group changes. A key held down repeats as presses only
// (detectable auto-repeat); such presses are dropped until the key's release. Main thread only.
#include <memory>

#include "shell/shortcuts.hpp"

namespace kw::shell::gtk {

std::unique_ptr<ShortcutService> make_x11_shortcuts();

}  // namespace kw::shell::gtk
