/*
 * Holds window settings as compile-time data: a record type whose defaults carry what the windows
 * share, and a constant array that spells out the fields set for each window. Changing a default
 * therefore changes each record that does not name that field. Nothing here runs or allocates.
 */
#pragma once
// The three window records the shell creates at start, in this order.
#include <array>
#include <optional>
#include <string_view>

namespace kw::config {

enum class TitleBarStyle { Visible };

// Every key of a window record. Positions and sizes are logical pixels; nullopt is "none".
struct WindowConfig {
  // The views own no text, so whatever they point at must outlive the record; the string literals
  // used below do.
  std::string_view label;
  bool create = true;
  std::string_view url = "index.html";
  std::string_view title;
  double x = 0, y = 0;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<double> max_width{}, max_height{};
  bool resizable = true;
  // A record starts hidden unless it asks otherwise, as the overlay does.
  bool visible = false;

  bool transparent = true;
  bool decorations = false;
  bool always_on_top = true;
  bool skip_taskbar = true;
  bool content_protected = true;
  bool shadow = true;
  bool focus = true;
  bool focusable = true;
  bool accept_first_mouse = true;
  bool drag_drop_enabled = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool center = false;
  bool fullscreen = false, maximized = false;
  bool always_on_bottom = false, visible_on_all_workspaces = false;
  // Three states: nullopt says nothing was chosen, which differs from an explicit false.
  std::optional<bool> prevent_overflow{};
  std::optional<std::string_view> theme{};  // none: the system theme
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<bool> devtools{};
  std::optional<std::string_view> background_color{};
  std::optional<std::string_view> background_throttling{};
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  bool allow_link_preview = true, general_autofill_enabled = true;
  std::optional<std::string_view> user_agent{}, window_classname{}, parent{}, proxy_url{}, additional_browser_args{},
      data_directory{}, data_store_identifier{}, window_effects{}, traffic_light_position{};
};

// Designated initialisers must follow the order in which the fields are declared, so moving a
// field in WindowConfig can stop these from compiling. At the initial sizes the overlay covers y
// 60 to 540, so the answer window, placed at 312, overlaps its lower part.
inline constexpr std::array<WindowConfig, 3> window_records{{
    {.label = "overlay", .title = "Kestrowl", .x = 60, .y = 60, .width = 880, .height = 480,
     .min_width = 360, .min_height = 44, .resizable = false, .visible = true},
    {.label = "answer", .title = "Kestrowl — Answer", .x = 60, .y = 312, .width = 880, .height = 520,
     .min_width = 360, .min_height = 100, .resizable = true, .visible = false},
    {.label = "settings", .title = "Kestrowl — Settings", .x = 60, .y = 120, .width = 880, .height = 560,
     .min_width = 360, .min_height = 200, .resizable = true, .visible = false},
}};

}  // namespace kw::config
