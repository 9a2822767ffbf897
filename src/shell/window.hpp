#pragma once
// One window of the desktop shell, as subsystems see it. Every operation either answers or
// reports an error text; callers decide whether an error matters.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/geometry.hpp"

namespace kw::shell {

template <class T = void>
using Result = std::expected<T, std::string>;

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<Position> outer_position() const = 0;  // physical
  virtual Result<Size> outer_size() const = 0;          // physical
  virtual Result<Size> inner_size() const = 0;          // physical
  virtual Result<double> scale_factor() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;

  // Physical pixels. Neither activates the window nor changes its stacking order; a read
  // that follows sees the new geometry.
  virtual Result<> set_position(Position position) = 0;
  virtual Result<> set_size(Size size) = 0;

  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  // The page hides its own window, having drawn what the window is to open on again: its last
  // frame may show as it opens.
  virtual Result<> hide_from_page() { return hide(); }
  // Brings a visible window to the foreground and gives it the keyboard focus.
  virtual Result<> focus() = 0;
  // The platform's "bring to foreground" request, separate from focusing.
  virtual Result<> bring_to_foreground() = 0;

  virtual Result<> set_shadow(bool on) = 0;
  // Exclusion from screen capture.
  virtual Result<> set_content_protected(bool on) = 0;
  // The non-activating style: clicking the window leaves the keyboard with the application
  // the user works in.
  virtual Result<> set_no_activate(bool on) = 0;
  // Frame styling of the platform the program was designed for (no border colour,
  // blur-behind with an empty region). Nothing to do on X11.
  virtual Result<> clear_border_colour() = 0;
  virtual Result<> blur_behind_empty_region() = 0;

  // Moves the window with the pointer while the pressed button is held (the page's drag
  // handle).
  virtual Result<> start_dragging() { return std::unexpected(std::string("start_dragging is not supported")); }
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace kw::shell
