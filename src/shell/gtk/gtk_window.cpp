#include "shell/gtk/gtk_window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "shell/gtk/pointer_hover.hpp"
#include "shell/gtk/press_catcher.hpp"
#include "shell/gtk/web_settings.hpp"

namespace kw::shell::gtk {
namespace {

// The page's own opaque theme colour under everything it paints, for a window that cannot show
// transparency; a user style sheet, so that it follows the page's theme as it changes.
constexpr const char* opaque_page_style = "html { background: var(--bg-solid, #1e1e1e) !important; }";

int to_logical(std::int64_t physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / scale));
}

std::uint32_t length(double logical) { return static_cast<std::uint32_t>(std::max(0.0, std::round(logical))); }

Rect physical_rect(const GdkRectangle& r, int scale) {
  return {{r.x * scale, r.y * scale},
          {static_cast<std::uint32_t>(std::max(0, r.width) * scale), static_cast<std::uint32_t>(std::max(0, r.height) * scale)}};
}

// A tooltip of a control whose click opened one of our windows would stay over that window
// (the gear's over the settings window's corner). Each view shows its tooltip again once the
// pointer has left the control and come back, when the view next sets it.
void hide_tooltips() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (!child || !WEBKIT_IS_WEB_VIEW(child) || !gtk_widget_get_has_tooltip(child)) continue;
    gtk_widget_set_has_tooltip(child, FALSE);
    gtk_widget_trigger_tooltip_query(child);
  }
  g_list_free(toplevels);
}

guint32 server_time(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

}  // namespace

GtkShellWindow::GtkShellWindow(const config::WindowConfig& record, WebKitWebView* view, ResizedHandler on_resized)
    : label_(record.label), view_(view), on_resized_(std::move(on_resized)), resizable_(record.resizable),
      min_logical_{length(record.min_width), length(record.min_height)} {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* widget = GTK_WIDGET(window_);
  gtk_window_set_title(window_, std::string(record.title).c_str());
  gtk_window_set_decorated(window_, record.decorations);
  gtk_window_set_keep_above(window_, record.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, record.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, record.skip_taskbar);
  gtk_window_set_accept_focus(window_, record.focusable);
  gtk_window_set_focus_on_map(window_, record.focus);

  // Transparent windows need an RGBA visual, set before the window is realized. Whether they
  // show transparency depends on a compositor, which may come and go.
  if (record.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(widget, rgba);
      has_rgba_visual_ = true;
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    opaque_style_ = webkit_user_style_sheet_new(opaque_page_style, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
    follow_compositor();
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  reveal_.emplace(window_, view_);

  const int s = scale();
  const int width = static_cast<int>(length(record.width)), height = static_cast<int>(length(record.height));
  gtk_window_set_default_size(window_, width, height);
  gtk_window_move(window_, static_cast<int>(std::lround(record.x)), static_cast<int>(std::lround(record.y)));
  position_ = {static_cast<std::int32_t>(std::lround(record.x)) * s, static_cast<std::int32_t>(std::lround(record.y)) * s};
  size_ = {static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  configured_size_ = size_;
  apply_size_hints({static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});

  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
  follow_pointer_on_configure(widget, GTK_WIDGET(view_));
  // A close request from the window manager hides the window: the page lives on and
  // shows it again when needed.
  g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_realize(widget);
}

GtkShellWindow::~GtkShellWindow() {
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
  if (opaque_style_) webkit_user_style_sheet_unref(opaque_style_);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkShellWindow::on_composited_changed(GdkScreen*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->follow_compositor();
}

// With a compositor the page is shown transparent; without one X11 shows no transparency, and
// the page paints its opaque theme background, so that no pixel it paints is translucent.
void GtkShellWindow::follow_compositor() {
  show_transparency(has_rgba_visual_ && gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_))));
}

void GtkShellWindow::show_transparency(bool transparent) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  webkit_user_content_manager_remove_all_style_sheets(content);
  if (!transparent) webkit_user_content_manager_add_style_sheet(content, opaque_style_);
  if (transparent) use_accelerated_compositing(webkit_web_view_get_settings(view_));
}

int GtkShellWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

// GTK never shrinks a window that is not resizable, so a fixed size is kept with equal
// minimum and maximum hints that follow every programmatic resize.
void GtkShellWindow::apply_size_hints(Size logical) {
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(min_logical_.width);
  hints.min_height = static_cast<gint>(min_logical_.height);
  auto mask = GDK_HINT_MIN_SIZE;
  if (!resizable_) {
    hints.min_width = hints.max_width = static_cast<gint>(logical.width);
    hints.min_height = hints.max_height = static_cast<gint>(logical.height);
    mask = static_cast<GdkWindowHints>(mask | GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_geometry_hints(window_, nullptr, &hints, mask);
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const int s = self->scale();
  int x = 0, y = 0;
  gtk_window_get_position(self->window_, &x, &y);
  self->position_ = {x * s, y * s};
  const Size size{static_cast<std::uint32_t>(std::max(0, event->width) * s),
                  static_cast<std::uint32_t>(std::max(0, event->height) * s)};
  self->size_ = size;
  // Compared with what the window system reported before, not with what was set, so that
  // a resize the page asked for is announced too.
  if (size != self->configured_size_) {
    self->configured_size_ = size;
    if (self->on_resized_) self->on_resized_(self->label_, size);
  }
  return FALSE;
}

Result<bool> GtkShellWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }
Result<Position> GtkShellWindow::outer_position() const { return position_; }
Result<Size> GtkShellWindow::outer_size() const { return size_; }
// Frameless: the inner and the outer size are the same.
Result<Size> GtkShellWindow::inner_size() const { return size_; }
Result<double> GtkShellWindow::scale_factor() const { return static_cast<double>(scale()); }

Result<std::optional<Monitor>> GtkShellWindow::current_monitor() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return std::unexpected(std::string("window is not realized"));
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) return std::optional<Monitor>{};
  const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle bounds{}, work{};
  gdk_monitor_get_geometry(monitor, &bounds);
  gdk_monitor_get_workarea(monitor, &work);
  std::string name;
  if (const char* model = gdk_monitor_get_model(monitor)) name = model;
  if (name.empty()) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (gdk_display_get_monitor(display, i) == monitor) name = "monitor-" + std::to_string(i);
  }
  return std::optional<Monitor>(Monitor{name, physical_rect(bounds, s), physical_rect(work, s), static_cast<double>(s)});
}

GdkRectangle GtkShellWindow::logical_rect(Position p, Size size) const {
  const int s = scale();
  return {to_logical(p.x, s), to_logical(p.y, s), to_logical(size.width, s), to_logical(size.height, s)};
}

// Each change of where a shown window lies: presses on the part it leaves under the pointer
// are caught, and the part it takes is its own.
void GtkShellWindow::cover(const GdkRectangle& after) {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  catch_presses_uncovered(GTK_WIDGET(window_), logical_rect(position_, size_), after);
  release_presses_over(after);
}

Result<> GtkShellWindow::set_position(Position p) {
  const int s = scale();
  cover(logical_rect(p, size_));
  gtk_window_move(window_, to_logical(p.x, s), to_logical(p.y, s));
  position_ = p;
  return {};
}

Result<> GtkShellWindow::set_size(Size requested) {
  const int s = scale();
  const Size logical{std::max<std::uint32_t>(min_logical_.width, static_cast<std::uint32_t>(to_logical(requested.width, s))),
                     std::max<std::uint32_t>(min_logical_.height, static_cast<std::uint32_t>(to_logical(requested.height, s)))};
  if (logical.width > static_cast<std::uint32_t>(G_MAXINT16) || logical.height > static_cast<std::uint32_t>(G_MAXINT16))
    return std::unexpected(std::string("window size too large"));
  const Size physical{logical.width * static_cast<std::uint32_t>(s), logical.height * static_cast<std::uint32_t>(s)};
  cover(logical_rect(position_, physical));
  apply_size_hints(logical);
  gtk_window_resize(window_, static_cast<gint>(logical.width), static_cast<gint>(logical.height));
  size_ = physical;
  return {};
}

Result<> GtkShellWindow::show() {
  // A window manager may place a window anew when it is mapped again; keep our place.
  const int s = scale();
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    hide_tooltips();
    release_presses_over(logical_rect(position_, size_));
    if (std::exchange(hidden_on_old_frame_, false)) reveal_->cover_until_drawn();
  }
  gtk_window_move(window_, to_logical(position_.x, s), to_logical(position_.y, s));
  gtk_widget_show(GTK_WIDGET(window_));
  // Sent now rather than when the main loop next waits: at start the main thread goes on to
  // load the page and create the hidden windows first.
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
  return {};
}

Result<> GtkShellWindow::hide() {
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
    reveal_->learn_background();
    hidden_on_old_frame_ = true;
  }
  return hide_from_page();
}

Result<> GtkShellWindow::hide_from_page() {
  cover({});
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

void GtkShellWindow::present() { gtk_window_present_with_time(window_, server_time(window_)); }

Result<> GtkShellWindow::focus() {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return {};
  present();
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Result<> GtkShellWindow::bring_to_foreground() {
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) present();
  return {};
}

// X11 draws no shadow of its own for these windows and has nothing to exclude a window
// from capture with: both are kept as flags.
Result<> GtkShellWindow::set_shadow(bool on) {
  shadow_ = on;
  return {};
}

Result<> GtkShellWindow::set_content_protected(bool on) {
  content_protected_ = on;
  return {};
}

Result<> GtkShellWindow::set_no_activate(bool on) {
  gtk_window_set_accept_focus(window_, !on);
  gtk_window_set_focus_on_map(window_, !on);
  return {};
}

Result<> GtkShellWindow::clear_border_colour() { return {}; }
Result<> GtkShellWindow::blur_behind_empty_region() { return {}; }

Result<> GtkShellWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return std::unexpected(std::string("no pointer"));
  // The page asks once the press has reached it: after a tap the button is up by then, and a
  // move begun now would follow the pointer until the next click.
  GdkModifierType buttons{};
  gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(window_)), nullptr, &buttons);
  if (!(buttons & GDK_BUTTON1_MASK)) return {};
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
  return {};
}

}  // namespace kw::shell::gtk
