/*
 * Shows, hides, moves and styles the program's windows, looking each one up by label on every
 * call, so a window that does not exist is skipped. Hiding and toggling share a list of labels: a
 * hide-all replaces it, and the next toggle that finds the overlay hidden takes it and shows those
 * windows again. Snapping computes an offset from the visible windows and the work area and hands
 * it to the group move, which ends by lining the answer window up with the overlay.
 */
#include "lib/placement.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace kw::lib {

using shell::as_signed;
using shell::Position;
using shell::Rect;
using shell::Size;
using shell::wrapping_add;
using shell::wrapping_sub;

namespace {

// A failed query counts as hidden, so such a window is neither hidden, listed nor measured.
bool visible(const shell::Window& window) { return window.is_visible().value_or(false); }

std::optional<Rect> geometry(const shell::Window& window) {
  const auto position = window.outer_position();
  if (!position) return std::nullopt;
  const auto size = window.outer_size();
  if (!size) return std::nullopt;
  return Rect{*position, *size};
}

std::optional<Rect> work_area(const shell::Window& window) {
  const auto monitor = window.current_monitor();
  // The query can fail, or succeed without a monitor; either way the caller gets no area and moves
  // nothing.
  if (!monitor || !monitor->has_value()) return std::nullopt;
  return (*monitor)->work_area;
}

struct Bounds {
  std::int32_t left, top, right, bottom;
};

// The right and bottom edges are exclusive: a window at x 100 that is 300 wide gives 400, the
// first column past it.
std::int32_t right(const Rect& r) { return wrapping_add(r.position.x, as_signed(r.size.width)); }
std::int32_t bottom(const Rect& r) { return wrapping_add(r.position.y, as_signed(r.size.height)); }

// The answer window follows the overlay's left edge and width; its top and height stay.
void align_answer_with_overlay(shell::App& app) {
  const auto overlay = app.window(overlay_label);
  const auto answer = app.window(answer_label);
  if (!overlay || !answer || !visible(*answer)) return;
  const auto o = geometry(*overlay);
  if (!o) return;
  const auto a = geometry(*answer);
  if (!a) return;
  // Size and position are set as pairs, so the answer's own height and top are passed back
  // unchanged; a value that already matches causes no call.
  if (a->size.width != o->size.width) (void)answer->set_size({o->size.width, a->size.height});
  if (a->position.x != o->position.x) (void)answer->set_position({o->position.x, a->position.y});
}

}  // namespace

HiddenWindows& hidden_windows() {
  static HiddenWindows list;
  return list;
}

void hide_all_windows(shell::App& app, HiddenWindows& hidden) {
  std::vector<std::string> labels;
  for (const auto label : window_order) {
    const auto window = app.window(label);
    if (!window || !visible(*window)) continue;
    labels.emplace_back(label);
    (void)window->hide();
  }
  // The list is replaced even when nothing was visible: after two hide-alls in a row it is empty,
  // and the next toggle shows the overlay alone.
  hidden.set(std::move(labels));
}

void toggle_windows(shell::App& app, HiddenWindows& hidden) {
  const auto overlay = app.window(overlay_label);
  // The overlay alone decides the direction; a visible answer or settings window does not make
  // this a hide.
  if (overlay && visible(*overlay)) return hide_all_windows(app, hidden);
  // Takes the labels and leaves the list empty in one statement. What lock() returns lives only to
  // the end of it, so the shell calls below run without it.
  std::vector<std::string> labels = std::exchange(*hidden.lock(), {});
  if (labels.empty()) labels.emplace_back(overlay_label);
  for (const auto& label : labels)
    if (const auto window = app.window(label)) (void)window->show();
  if (overlay) (void)overlay->focus();
}

void move_windows_by(shell::App& app, std::int32_t dx, std::int32_t dy) {
  for (const auto label : window_order) {
    const auto window = app.window(label);
    if (!window) continue;
    const auto p = window->outer_position();
    if (!p) continue;
    (void)window->set_position({wrapping_add(p->x, dx), wrapping_add(p->y, dy)});
  }
  // Comes last and reads the positions afresh, so the answer window is matched to where the
  // overlay ended up.
  align_answer_with_overlay(app);
}

void snap_windows(shell::App& app, SnapEdge edge) {
  const auto overlay = app.window(overlay_label);
  if (!overlay) return;
  const auto area = work_area(*overlay);
  if (!area) return;

  // The bounding box of the visible windows, in signed comparisons.
  std::optional<Bounds> box;
  // Hidden windows do not count towards the box, though the move at the end shifts them too.
  for (const auto label : window_order) {
    const auto window = app.window(label);
    if (!window || !visible(*window)) continue;
    const auto r = geometry(*window);
    if (!r) continue;
    const Bounds b{r->position.x, r->position.y, right(*r), bottom(*r)};
    if (!box) {
      box = b;
    } else {
      box->left = std::min(box->left, b.left);
      box->top = std::min(box->top, b.top);
      box->right = std::max(box->right, b.right);
      box->bottom = std::max(box->bottom, b.bottom);
    }
  }
  if (!box) return;

  const std::int32_t wx = area->position.x, wy = area->position.y;
  std::int32_t dx = 0, dy = 0;
  // The offset puts the chosen side of the box 24 pixels inside the work area; the other axis
  // stays 0. With an area at x 0, 1920 wide, and a box from 500 to 1100, left gives 0 - 500 + 24 =
  // -476 and right gives 1920 - 1100 - 24 = 796.
  switch (edge) {
    case SnapEdge::left:
      dx = wrapping_add(wrapping_sub(wx, box->left), snap_margin);
      break;
    case SnapEdge::right:
      dx = wrapping_sub(wrapping_sub(wrapping_add(wx, as_signed(area->size.width)), box->right), snap_margin);
      break;
    case SnapEdge::top:
      dy = wrapping_add(wrapping_sub(wy, box->top), snap_margin);
      break;
    case SnapEdge::bottom:
      dy = wrapping_sub(wrapping_sub(wrapping_add(wy, as_signed(area->size.height)), box->bottom), snap_margin);
      break;
  }
  move_windows_by(app, dx, dy);
}

std::int32_t gap_under_overlay(double scale_factor) {
  // A scale the platform reports absurdly stays out of the integer conversion.
  const double gap = std::round(2.0 * scale_factor);
  // The range test is negated so that NaN, which fails both comparisons, also gets the default. A
  // scale of 1.25 gives 2.5 and so a gap of 3.
  if (!(gap >= -1e9 && gap <= 1e9)) return 2;
  return static_cast<std::int32_t>(gap);
}

void center_overlay(shell::App& app) {
  const auto overlay = app.window(overlay_label);
  if (!overlay) return;
  const auto area = work_area(*overlay);
  if (!area) return;
  const auto size = overlay->outer_size();
  if (!size) return;

  const std::int32_t wx = area->position.x, wy = area->position.y;
  // The halved difference is signed: widths 1920 and 600 give 660, while an overlay of 1000 on an
  // area of 800 gives -100 and overhangs both sides equally.
  const std::int32_t x = wrapping_add(wx, wrapping_sub(as_signed(area->size.width), as_signed(size->width)) / 2);
  const std::int32_t y = wrapping_add(wy, top_offset);
  (void)overlay->set_position({x, y});

  const auto scale = overlay->scale_factor();
  const std::int32_t gap = scale ? gap_under_overlay(*scale) : 2;
  // With the area's top at 0, an overlay 60 high and scale 1, this is 12 + 60 + 2 = 74. Both
  // windows below go to this same spot, hidden or not.
  const std::int32_t y2 = wrapping_add(wrapping_add(y, as_signed(size->height)), gap);
  for (const auto label : {answer_label, settings_label}) {
    const auto window = app.window(label);
    if (!window) continue;
    (void)window->set_position({x, y2});
    const auto own = window->outer_size();
    if (own && own->width != size->width) (void)window->set_size({size->width, own->height});
  }
}

// The non-activating style comes off first, as it would keep the window from taking the keyboard.
// It stays off until make_non_activating is called again.
void focus_window_for_input(shell::Window& window) {
  (void)window.set_no_activate(false);
  (void)window.bring_to_foreground();
  (void)window.focus();
}

void make_non_activating(shell::Window& window) { (void)window.set_no_activate(true); }

void style_window(shell::Window& window) {
  if (window.label() == overlay_label) make_non_activating(window);
  (void)window.clear_border_colour();
  (void)window.set_shadow(false);
  (void)window.blur_behind_empty_region();
}

void hide_window(shell::App& app) { hide_all_windows(app); }

void focus_for_input(const std::string& label, shell::App& app) {
  if (const auto window = app.window(label)) focus_window_for_input(*window);
}

// Puts back the style that focus_for_input took off; a label without a window does nothing.
void restore_float(const std::string& label, shell::App& app) {
  if (const auto window = app.window(label)) make_non_activating(*window);
}

}  // namespace kw::lib
