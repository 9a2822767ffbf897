#pragma once
// The desktop shell's tray service: icons in the notification area, each found by its id,
// with an image, a tooltip, a menu and handlers for menu choices and mouse events on the
// icon. Everything runs on the main thread. The GTK backend and the fake backend
// implement it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/geometry.hpp"
#include "shell/window.hpp"

namespace kw::shell {

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
  bool operator==(const TrayMenu&) const = default;
};

// A decoded image: 8-bit RGBA, rows from top to bottom.
struct TrayImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const TrayImage&) const = default;
};

enum class MouseButton : std::uint8_t { left, right, middle };
enum class ButtonState : std::uint8_t { down, up };

struct TrayIconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;  // click and double click
  ButtonState state = ButtonState::up;     // click
  Position position{};                     // the pointer, physical pixels
};

using TrayMenuHandler = std::function<void(App& app, std::string_view item_id)>;
using TrayIconHandler = std::function<void(App& app, const TrayIconEvent& event)>;

struct TrayIconOptions {
  std::string id;
  TrayImage icon;
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = true;
  bool menu_on_right_click = true;  // the menu opens when the right button is released
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

class TrayService {
 public:
  virtual ~TrayService() = default;

  virtual bool has_icon(std::string_view id) const = 0;
  // Takes the icon out of the registry and the notification area; false when none had the id.
  virtual bool remove_icon(std::string_view id) = 0;

  virtual Result<TrayMenuItem> menu_item(std::string id, std::string text, bool enabled,
                                         std::optional<std::string> accelerator) = 0;
  virtual Result<TrayMenu> menu(std::vector<TrayMenuItem> items) = 0;
  virtual Result<TrayImage> image_from_png(std::span<const std::uint8_t> png) = 0;
  // Registers and shows the icon. Without a tray host it is kept and embedded once a host
  // starts.
  virtual Result<> build_icon(TrayIconOptions options) = 0;
};

}  // namespace kw::shell
