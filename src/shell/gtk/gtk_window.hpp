#pragma once
// One window of the GTK backend: a frameless, RGBA-transparent, kept-above toplevel out of
// the taskbar and pager, holding the window's web view. Geometry is answered from the
// window's own record of what was last set or reported, so that a read after a set in the
// same operation sees the new value. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/windows.hpp"
#include "shell/gtk/drawn_reveal.hpp"
#include "shell/window.hpp"

namespace kw::shell::gtk {

class GtkShellWindow final : public Window {
 public:
  // Called with the new physical size when the window's size changes.
  using ResizedHandler = std::function<void(const std::string& label, Size size)>;

  // Creates and realizes the toplevel around `view` (the window takes the view's floating
  // reference); the window is not shown.
  GtkShellWindow(const config::WindowConfig& record, WebKitWebView* view, ResizedHandler on_resized);
  ~GtkShellWindow() override;
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool content_protected() const { return content_protected_; }

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() const override;
  Result<Position> outer_position() const override;
  Result<Size> outer_size() const override;
  Result<Size> inner_size() const override;
  Result<double> scale_factor() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<> set_position(Position position) override;
  Result<> set_size(Size size) override;
  Result<> show() override;
  Result<> hide() override;
  Result<> hide_from_page() override;
  Result<> focus() override;
  Result<> bring_to_foreground() override;
  Result<> set_shadow(bool on) override;
  Result<> set_content_protected(bool on) override;
  Result<> set_no_activate(bool on) override;
  Result<> clear_border_colour() override;
  Result<> blur_behind_empty_region() override;
  Result<> start_dragging() override;

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static void on_composited_changed(GdkScreen* screen, gpointer self);
  void follow_compositor();
  void show_transparency(bool transparent);
  int scale() const;
  void apply_size_hints(Size logical);
  void present();
  GdkRectangle logical_rect(Position position, Size size) const;
  void cover(const GdkRectangle& after);

  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  ResizedHandler on_resized_;
  bool resizable_ = true;
  Size min_logical_{};
  Position position_{};  // physical
  Size size_{};          // physical
  Size configured_size_{};  // physical: the last size the window system reported
  bool shadow_ = true;
  bool content_protected_ = false;
  bool has_rgba_visual_ = false;
  WebKitUserStyleSheet* opaque_style_ = nullptr;  // for a transparent record only
  std::optional<DrawnReveal> reveal_;
  // Hidden with a frame that is not what the window is to open on: covered when it shows.
  bool hidden_on_old_frame_ = false;
};

}  // namespace kw::shell::gtk
