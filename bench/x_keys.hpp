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

// A small window of the benchmark's own that takes the keyboard focus, as the window the user
// types in holds it while a hotkey is pressed: the presses of the hotkey's modifiers then go
// to it, not to a page of a program measured. Override-redirect and in the screen's
// bottom-right corner, where no program's window lies, so that the window manager neither
// places nor focuses it, and a look at a program's pixels never meets it.
class FocusHolder {
 public:
  explicit FocusHolder(Display* dpy) : dpy_(dpy) {
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), DisplayWidth(dpy_, screen) - side,
                            DisplayHeight(dpy_, screen) - side, side, side, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attributes);
    XSelectInput(dpy_, window_, StructureNotifyMask);
    XMapWindow(dpy_, window_);
    XEvent e{};
    do XWindowEvent(dpy_, window_, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    XSelectInput(dpy_, window_, NoEventMask);
  }
  ~FocusHolder() {
    XDestroyWindow(dpy_, window_);
    XSync(dpy_, False);
  }
  FocusHolder(const FocusHolder&) = delete;
  FocusHolder& operator=(const FocusHolder&) = delete;

  // Gives it the focus; false when the server says another window has it.
  bool take() {
    XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    return focus == window_;
  }

 private:
  static constexpr unsigned side = 8;
  Display* dpy_;
  Window window_ = 0;
};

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
