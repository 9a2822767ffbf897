/*
 * Turns tray options into live GTK status icons and passes their mouse and menu events to the
 * program's callbacks. `build_icon` has an Icon check its pixels, create the status icon, build
 * the menu and connect the signals; only then does the map take it under its id. From there GTK
 * calls the static handlers with the Icon's address, and they translate the GDK event and call the
 * callbacks held in its options. Erasing or replacing a map entry runs the destructor, which
 * disconnects the handlers and destroys the menu.
 */
#include "shell/gtk/gtk_tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstring>

#include "shell/app.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is still its one XEmbed tray icon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kw::shell::gtk {

namespace {

// Other buttons, such as the side buttons of a mouse, give nullopt; the press and release handlers
// then swallow the event unreported.
std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::left;
    case 2: return MouseButton::middle;
    case 3: return MouseButton::right;
    default: return std::nullopt;
  }
}

// GDK reports root coordinates in logical pixels. They are scaled before the fraction is cut off,
// so 100.5 at scale 2 gives 201, not 200. Without a window the scale is taken as 1.
Position physical(GdkWindow* window, double x_root, double y_root) {
  const int scale = window ? gdk_window_get_scale_factor(window) : 1;
  return {static_cast<std::int32_t>(x_root * scale), static_cast<std::int32_t>(y_root * scale)};
}

}  // namespace

// Signal handlers and menu items keep the raw address of this object, so it must not move once
// built; the map therefore holds it by unique_ptr.
struct GtkTray::Icon {
  App& app;
  TrayIconOptions options;
  GtkStatusIcon* status = nullptr;
  GtkWidget* menu = nullptr;      // owned: a sunk reference
  GtkWidget* plug = nullptr;      // the status icon's own tray widget, for pointer motion
  std::vector<std::string> item_ids;  // one per menu item, alive as long as the menu

  Icon(App& a, TrayIconOptions s) : app(a), options(std::move(s)) {}

  ~Icon() {
    // The widget is borrowed from the status icon, so its handlers go first, while the status icon
    // still holds it.
    if (plug) g_signal_handlers_disconnect_by_data(plug, this);
    if (status) {
      g_signal_handlers_disconnect_by_data(status, this);
      gtk_status_icon_set_visible(status, FALSE);
      g_object_unref(status);
    }
    if (menu) {
      // Destroying takes the menu and its items apart; the unref then drops the reference taken in
      // `build_menu`. `item_ids` outlives both, as members are destroyed after this body.
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }

  void deliver(const TrayIconEvent& event) {
    if (options.on_icon) options.on_icon(app, event);
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Icon*>(data);
    const auto button = button_of(event->button);
    if (!button) return TRUE;
    const Position at = physical(event->window, event->x_root, event->y_root);
    // GDK sends a double click as press, release, press, double press, release, so the callback
    // hears two plain clicks around it as well. A triple press is consumed and reported as
    // nothing.
    if (event->type == GDK_BUTTON_PRESS)
      self->deliver({TrayIconEvent::Kind::click, *button, ButtonState::down, at});
    else if (event->type == GDK_2BUTTON_PRESS)
      self->deliver({TrayIconEvent::Kind::double_click, *button, ButtonState::down, at});
    return TRUE;  // no "activate" or "popup-menu" on the press
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Icon*>(data);
    const auto button = button_of(event->button);
    if (!button) return TRUE;
    // The callback hears the release before any menu opens, also when the same button opens the
    // menu.
    self->deliver({TrayIconEvent::Kind::click, *button, ButtonState::up,
                   physical(event->window, event->x_root, event->y_root)});
    const bool opens_menu = (*button == MouseButton::right && self->options.menu_on_right_click) ||
                            (*button == MouseButton::left && self->options.menu_on_left_click);
    if (opens_menu && self->menu) gtk_menu_popup_at_pointer(GTK_MENU(self->menu), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  static gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    const auto kind = event->type == GDK_ENTER_NOTIFY ? TrayIconEvent::Kind::enter : TrayIconEvent::Kind::leave;
    static_cast<Icon*>(data)->deliver({kind, MouseButton::left, ButtonState::up,
                                       physical(event->window, event->x_root, event->y_root)});
    // FALSE lets GTK's own handling of the event continue, such as showing the tooltip. The button
    // and state passed above are only fillers, since no button is involved.
    return FALSE;
  }

  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    static_cast<Icon*>(data)->deliver({TrayIconEvent::Kind::move, MouseButton::left, ButtonState::up,
                                       physical(event->window, event->x_root, event->y_root)});
    return FALSE;
  }

  // `data` is the menu item itself, which carries two pointers: the Icon and the id to report.
  static void on_item(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Icon*>(g_object_get_data(G_OBJECT(data), "kw-icon"));
    const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(data), "kw-item"));
    if (self && id && self->options.on_menu) self->options.on_menu(self->app, *id);
  }

  void build_menu() {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    // The items keep pointers into this vector, so it must not reallocate while it fills. With
    // three items, room for three is made first and the addresses stay valid.
    item_ids.reserve(options.menu.items.size());
    for (const auto& item : options.menu.items) {
      item_ids.push_back(item.id);
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data(G_OBJECT(widget), "kw-icon", this);
      g_object_set_data(G_OBJECT(widget), "kw-item", &item_ids.back());
      g_signal_connect(widget, "activate", G_CALLBACK(on_item), widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
  }

  // Enter, move and leave come from the tray widget the status icon keeps for itself.
  void watch_pointer() {
    // Goes from X11 window id to GDK window to the widget stored as its user data. If a step finds
    // nothing, `plug` stays null and the icon works without enter, move and leave events.
    const guint32 xid = gtk_status_icon_get_x11_window_id(status);
    GdkWindow* window = xid ? gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid) : nullptr;
    gpointer widget = nullptr;
    if (window) gdk_window_get_user_data(window, &widget);
    if (!widget || !GTK_IS_WIDGET(widget)) return;
    plug = GTK_WIDGET(widget);
    // GDK delivers only the event kinds a widget has asked for.
    gtk_widget_add_events(plug, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(plug, "enter-notify-event", G_CALLBACK(on_crossing), this);
    g_signal_connect(plug, "leave-notify-event", G_CALLBACK(on_crossing), this);
    g_signal_connect(plug, "motion-notify-event", G_CALLBACK(on_motion), this);
  }

  Result<> build() {
    const auto& image = options.icon;
    // Four bytes per pixel with no row padding: 32 by 32 needs exactly 4096. The first factor is
    // widened so that the product is not computed in 32 bits.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
      return std::unexpected(std::string("the tray image has no pixels"));
    // Copies the pixels, so the pixbuf does not depend on `options.icon`.
    GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(pixels);
    status = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (!status) return std::unexpected(std::string("cannot create the status icon"));
    gtk_status_icon_set_tooltip_text(status, options.tooltip.c_str());
    gtk_status_icon_set_title(status, options.tooltip.c_str());
    build_menu();
    g_signal_connect(status, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(status, "button-release-event", G_CALLBACK(on_release), this);
    watch_pointer();
    gtk_status_icon_set_visible(status, TRUE);
    return {};
  }
};

GtkTray::GtkTray(App& app) : app_(app) {}
// Defined here, where Icon is complete, because deleting through the map's unique_ptr needs its
// destructor.
GtkTray::~GtkTray() = default;

bool GtkTray::has_icon(std::string_view id) const { return icons_.contains(id); }

bool GtkTray::remove_icon(std::string_view id) {
  const auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  icons_.erase(it);
  return true;
}

Result<TrayMenuItem> GtkTray::menu_item(std::string id, std::string text, bool enabled,
                                        std::optional<std::string> accelerator) {
  return TrayMenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<TrayMenu> GtkTray::menu(std::vector<TrayMenuItem> items) { return TrayMenu{std::move(items)}; }

Result<TrayImage> GtkTray::image_from_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  // Closing ends the data and can itself report an error, for instance on a truncated image.
  if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error)) gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* decoded = !error && loader ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // Copied before the error that owns the text is freed.
  std::string failure = error ? error->message : "the image cannot be decoded";
  g_clear_error(&error);
  if (!decoded) {
    if (loader) {
      // A loader that is dropped unclosed makes GdkPixbuf warn.
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
    return std::unexpected(failure);
  }
  // `decoded` belongs to the loader, so the copy comes before the unref.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);  // a copy, with alpha
  g_object_unref(loader);
  TrayImage image{static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba)),
                  static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba)), {}};
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  // Source rows start `stride` bytes apart, which may exceed the pixel bytes. Copying row by row,
  // 12 bytes for a width of 3, gives the unpadded layout `build` checks for.
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + std::size_t{y} * image.width * 4, pixels + std::size_t{y} * stride, image.width * 4);
  g_object_unref(rgba);
  return image;
}

Result<> GtkTray::build_icon(TrayIconOptions options) {
  auto icon = std::make_unique<Icon>(app_, std::move(options));
  // On failure the map is untouched, so an earlier icon with the same id stays. On success that
  // icon is destroyed only after the new one is built.
  if (auto built = icon->build(); !built) return built;
  auto id = icon->options.id;
  icons_.insert_or_assign(std::move(id), std::move(icon));
  return {};
}

}  // namespace kw::shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
