#include "shell/gtk/pointer_hover.hpp"

namespace kw::shell::gtk {
namespace {

constexpr const char* pending_key = "kw-pointer-resend";

// A motion event at the pointer's place, seen from the view: inside it, where no other window
// of the program covers it, or outside it, where the view's page then hovers nothing. (A leave
// reported while the window was shrinking can still lie inside the view's old size.)
void resend_pointer(GtkWidget* view) {
  GdkWindow* target = gtk_widget_get_window(view);
  if (!target || !gtk_widget_get_mapped(view)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  double x = 0, y = 0;
  GdkModifierType state{};
  gdk_window_get_device_position_double(target, pointer, &x, &y, &state);
  GtkAllocation area{};
  gtk_widget_get_allocation(view, &area);
  const bool inside = x >= 0 && y >= 0 && x < area.width && y < area.height;
  if (inside && gdk_device_get_window_at_position(pointer, nullptr, nullptr) != target) return;
  double root_x = 0, root_y = 0;
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);

  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  event->motion.window = GDK_WINDOW(g_object_ref(target));
  event->motion.send_event = TRUE;
  event->motion.time = GDK_CURRENT_TIME;
  event->motion.x = x;
  event->motion.y = y;
  event->motion.x_root = root_x;
  event->motion.y_root = root_y;
  event->motion.state = state;
  gdk_event_set_device(event, pointer);
  gdk_event_set_source_device(event, pointer);
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

gboolean resend_when_idle(gpointer data) {
  auto* view = GTK_WIDGET(data);
  g_object_set_data(G_OBJECT(view), pending_key, nullptr);
  resend_pointer(view);
  return G_SOURCE_REMOVE;
}

// Once the main loop is idle: by then the view has its new size and has passed it on to its
// page, so the page finds what lies under the pointer in its new layout.
void resend_soon(GtkWidget* view) {
  if (g_object_get_data(G_OBJECT(view), pending_key)) return;
  g_object_set_data(G_OBJECT(view), pending_key, GINT_TO_POINTER(1));
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, resend_when_idle, g_object_ref(view), g_object_unref);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer view) {
  resend_soon(GTK_WIDGET(view));
  return FALSE;
}

void on_size_allocate(GtkWidget* view, GdkRectangle*, gpointer) { resend_soon(view); }

}  // namespace

void follow_pointer_on_configure(GtkWidget* window, GtkWidget* view) {
  // A move changes where the pointer lies in the view; a resize lays its page out anew.
  g_signal_connect_object(window, "configure-event", G_CALLBACK(on_configure), view, G_CONNECT_DEFAULT);
  g_signal_connect(view, "size-allocate", G_CALLBACK(on_size_allocate), nullptr);
}

}  // namespace kw::shell::gtk
