#include "shell/gtk/press_catcher.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <vector>

namespace kw::shell::gtk {
namespace {

// The longest double-click interval of the platforms the program is made for (GTK's own is
// 400 ms); the page's press guard counts with the same.
constexpr guint32 double_click_ms = 500;
// How often a catcher that took a press looks for its release.
constexpr guint release_poll_ms = 50;

constexpr auto any_button = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;

struct Catcher {
  GdkWindow* window = nullptr;
  GdkRectangle area{};
  guint timer = 0;
};

std::vector<Catcher*>& catchers() {
  static std::vector<Catcher*> all;
  return all;
}

GdkDevice* pointer_of(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

bool contains(const GdkRectangle& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// The band of `before` outside `after` that holds (x, y), a point of `before` outside `after`:
// above, below, left or right of `after`.
GdkRectangle uncovered_part(const GdkRectangle& before, const GdkRectangle& after, int x, int y) {
  if (after.width <= 0 || after.height <= 0) return before;
  const int after_right = after.x + after.width, after_bottom = after.y + after.height;
  const int before_right = before.x + before.width, before_bottom = before.y + before.height;
  GdkRectangle band{};
  if (y < after.y) band = {before.x, before.y, before.width, after.y - before.y};
  else if (y >= after_bottom) band = {before.x, after_bottom, before.width, before_bottom - after_bottom};
  else if (x < after.x) band = {before.x, after.y, after.x - before.x, after.height};
  else band = {after_right, after.y, before_right - after_right, after.height};
  GdkRectangle part{};
  gdk_rectangle_intersect(&band, &before, &part);
  return part;
}

void destroy(Catcher* catcher) {
  auto& all = catchers();
  all.erase(std::ranges::find(all, catcher));
  if (catcher->timer) g_source_remove(catcher->timer);
  gdk_window_destroy(catcher->window);
  delete catcher;
}

bool button_held(GdkWindow* window) {
  GdkDevice* pointer = pointer_of(gdk_window_get_display(window));
  if (!pointer) return false;
  GdkModifierType state{};
  gdk_device_get_state(pointer, window, nullptr, &state);
  return (state & any_button) != 0;
}

// A catcher that took a press stays until its release, which would else reach the window beneath.
gboolean expire(gpointer data) {
  auto* catcher = static_cast<Catcher*>(data);
  catcher->timer = 0;
  if (button_held(catcher->window)) catcher->timer = g_timeout_add(release_poll_ms, expire, catcher);
  else destroy(catcher);
  return G_SOURCE_REMOVE;
}

}  // namespace

void catch_presses_uncovered(GtkWidget* toplevel, const GdkRectangle& before, const GdkRectangle& after) {
  GdkWindow* own = gtk_widget_get_window(toplevel);
  if (!own || !GDK_IS_X11_WINDOW(own)) return;
  GdkDisplay* display = gdk_window_get_display(own);
  GdkDevice* pointer = pointer_of(display);
  if (!pointer) return;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  if (!screen || !contains(before, x, y) || contains(after, x, y)) return;
  // Only while the latest press in the program may still be followed by a second one.
  const guint32 pressed = gdk_x11_display_get_user_time(display);
  if (pressed == GDK_CURRENT_TIME) return;
  const guint32 since = gdk_x11_get_server_time(own) - pressed;
  if (since >= double_click_ms) return;

  auto* catcher = new Catcher{nullptr, uncovered_part(before, after, x, y), 0};
  GdkWindowAttr attributes{};
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.window_type = GDK_WINDOW_TEMP;
  attributes.x = catcher->area.x;
  attributes.y = catcher->area.y;
  attributes.width = catcher->area.width;
  attributes.height = catcher->area.height;
  // Selected, so that the presses are ours and go no further.
  attributes.event_mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK;
  catcher->window = gdk_window_new(gdk_screen_get_root_window(screen), &attributes, GDK_WA_X | GDK_WA_Y);
  // Out of the window manager's hands (GDK leaves an input-only window to it), so that it lies
  // where it is put, above every other window.
  gdk_window_set_override_redirect(catcher->window, TRUE);
  gdk_window_show(catcher->window);
  // Mapped before the window that covered the place goes.
  gdk_display_flush(display);
  catcher->timer = g_timeout_add(double_click_ms - since, expire, catcher);
  catchers().push_back(catcher);
}

void release_presses_over(const GdkRectangle& area) {
  const auto all = catchers();
  for (Catcher* catcher : all)
    if (gdk_rectangle_intersect(&catcher->area, &area, nullptr)) destroy(catcher);
}

}  // namespace kw::shell::gtk
