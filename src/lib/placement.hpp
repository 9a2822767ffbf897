#pragma once
// Placing and styling the three windows: hide all and bring back, move as a group, snap to
// an edge of the work area, centre the overlay with the others under it, and the styles that
// keep the floating windows from taking the keyboard. Geometry is in physical pixels; every
// error of the shell is dropped and the operation goes on with the steps that do not need
// the failed value.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "shell/app.hpp"

namespace kw::lib {

inline constexpr std::string_view overlay_label = "overlay";
inline constexpr std::string_view answer_label = "answer";
inline constexpr std::string_view settings_label = "settings";

// The order in which every operation that visits all windows goes through them.
inline constexpr std::array<std::string_view, 3> window_order{overlay_label, answer_label, settings_label};

inline constexpr std::int32_t snap_margin = 24;
inline constexpr std::int32_t top_offset = 12;

// The labels the last hide-all hid, in window order.
using HiddenWindows = Guarded<std::vector<std::string>>;
HiddenWindows& hidden_windows();  // process-wide

void hide_all_windows(shell::App& app, HiddenWindows& hidden = hidden_windows());
void toggle_windows(shell::App& app, HiddenWindows& hidden = hidden_windows());

// Moves every window, hidden ones too, then gives a visible answer window the overlay's
// left edge and width.
void move_windows_by(shell::App& app, std::int32_t dx, std::int32_t dy);

enum class SnapEdge : std::uint8_t { left = 0, right = 1, top = 2, bottom = 3 };
void snap_windows(shell::App& app, SnapEdge edge);

void center_overlay(shell::App& app);

// The gap under the overlay: twice the scale factor, rounded half away from zero.
std::int32_t gap_under_overlay(double scale_factor);

void focus_window_for_input(shell::Window& window);
// Adds the non-activating style (what the page's restore_float does to a window).
void make_non_activating(shell::Window& window);
void style_window(shell::Window& window);

// The page's commands.
void hide_window(shell::App& app);
void focus_for_input(const std::string& label, shell::App& app);
void restore_float(const std::string& label, shell::App& app);

}  // namespace kw::lib
