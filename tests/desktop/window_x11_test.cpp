// The GTK backend's windows on a real X server (the Xvfb of scripts/with-xvfb, with openbox as
// the window manager), watched from an X connection of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/windows.hpp"
#include "shell/gtk/gtk_window.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

using namespace kw;
using namespace std::chrono_literals;

namespace {

bool viewable(Display* watcher, ::Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(watcher, window, &attributes) && attributes.map_state == IsViewable;
}

// Until the window is viewable or `limit` has passed, without running the GTK main loop.
bool becomes_viewable(Display* watcher, ::Window window, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (viewable(watcher, window)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return viewable(watcher, window);
}

}  // namespace

// At start the main thread goes on to create the hidden windows after showing the first one:
// the window manager must have the map request by then, not when the main loop next waits.
TEST(GtkShellWindow, ShowReachesTheWindowManagerBeforeTheMainLoopRunsAgain) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Display* watcher = XOpenDisplay(nullptr);
  ASSERT_NE(watcher, nullptr);

  const config::WindowConfig& record = config::window_records[0];
  shell::gtk::GtkShellWindow window(record, WEBKIT_WEB_VIEW(webkit_web_view_new()), nullptr);
  const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtk_window())));
  ASSERT_FALSE(viewable(watcher, xid));

  ASSERT_TRUE(window.show());
  EXPECT_TRUE(becomes_viewable(watcher, xid, 5s)) << "the map request is still in the program's buffer";
  XCloseDisplay(watcher);
}
