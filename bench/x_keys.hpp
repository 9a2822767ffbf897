#pragma once
// Keys for the hotkey benchmarks: presses sent through XTest on a connection of their own, as
// another client's keyboard would send them, and a combination grabbed on the root window as
// a bare program takes a global hotkey.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace kw::bench {

// Presses (or releases) the keys in the order given.
inline void press_keys(Display* xtest, const std::vector<KeySym>& keys, bool down) {
  for (const auto sym : keys) XTestFakeKeyEvent(xtest, XKeysymToKeycode(xtest, sym), down, CurrentTime);
  XFlush(xtest);
}

class RootGrab {
 public:
  RootGrab(Display* dpy, KeySym key, unsigned modifiers) : dpy_(dpy) {
    XGrabKey(dpy_, XKeysymToKeycode(dpy_, key), modifiers, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
  }
  // Blocks until the combination is pressed.
  void wait_press() {
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == KeyPress) return;
    }
  }
  // Drops the events that came since, the release among them.
  void drain() {
    for (XEvent e; XPending(dpy_);) XNextEvent(dpy_, &e);
  }

 private:
  Display* dpy_;
};

}  // namespace kw::bench
