#pragma once
// The tray icon of stealth mode: with stealth off one icon, "main", whose left click and
// "Show / Hide Overlay" hide or bring back the windows and whose "Quit Kestrowl" ends the
// program; with stealth on none.
#include <string_view>

#include "shell/app.hpp"

namespace kw::lib {

inline constexpr std::string_view tray_icon_id = "main";

// The page's command; never fails once `enabled` was read.
void set_stealth_mode(shell::App& app, bool enabled);

void on_tray_menu_event(shell::App& app, std::string_view item_id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

}  // namespace kw::lib
