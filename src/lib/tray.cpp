/*
 * Creates and removes the tray icon and turns its events into a window toggle or the program's
 * exit. No flag is kept here: whether the tray has the icon is the state that set_stealth_mode
 * goes by.
 */
#include "lib/tray.hpp"

#include "base/log.hpp"
#include "lib/placement.hpp"
#include "lib/tray_icon_png.hpp"

namespace kw::lib {

namespace {

// Builds the icon step by step; the first failure ends it, and what was built is dropped.
shell::Result<> build_tray_icon(shell::App& app) {
  auto& tray = app.tray();
  // The identifiers "show" and "quit" are what on_tray_menu_event compares with, so they must
  // change together.
  auto show = tray.menu_item("show", "Show / Hide Overlay", true, std::nullopt);
  if (!show) return std::unexpected(show.error());
  auto quit = tray.menu_item("quit", "Quit Kestrowl", true, std::nullopt);
  if (!quit) return std::unexpected(quit.error());
  auto menu = tray.menu({std::move(*show), std::move(*quit)});
  if (!menu) return std::unexpected(menu.error());
  auto image = tray.image_from_png(tray_icon_png);
  if (!image) return std::unexpected(image.error());
  // A left click must not open the menu, because on_tray_icon_event uses it for the toggle.
  return tray.build_icon({.id = std::string(tray_icon_id),
                          .icon = std::move(*image),
                          .tooltip = "Kestrowl",
                          .menu = std::move(*menu),
                          .menu_on_left_click = false,
                          .menu_on_right_click = true,
                          .on_menu = on_tray_menu_event,
                          .on_icon = on_tray_icon_event});
}

}  // namespace

void set_stealth_mode(shell::App& app, bool enabled) {
  auto& tray = app.tray();
  if (enabled) {
    (void)tray.remove_icon(tray_icon_id);
    return;
  }
  // Turning stealth off twice keeps the existing icon.
  if (tray.has_icon(tray_icon_id)) return;
  if (auto built = build_tray_icon(app); !built) log("[stealth] tray create failed: {}", built.error());
}

void on_tray_menu_event(shell::App& app, std::string_view item_id) {
  if (item_id == "show") toggle_windows(app);
  else if (item_id == "quit") app.exit(0);
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  using Kind = shell::TrayIconEvent::Kind;
  // Only the release counts; reacting to the press as well would toggle twice and undo the click.
  if (event.kind == Kind::click && event.button == shell::MouseButton::left && event.state == shell::ButtonState::up)
    toggle_windows(app);
}

}  // namespace kw::lib
