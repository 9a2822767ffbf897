/*
 * Checks how the overlay, answer and settings windows are hidden, shown, moved, snapped, centred,
 * focused and styled, using a fake desktop. Each test sets the window state directly, calls one
 * placement function, and then reads either the new state or the ordered operations() list.
 * Toggling and hiding share a HiddenWindows list, which carries the labels of the hidden windows
 * from one call to the next. Many cases make a named window call fail, to pin down that the
 * function goes on with the rest or leaves that window alone.
 */
#include "lib/placement.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"

using namespace kw;
using namespace kw::lib;
using shell::Position;
using shell::Size;

namespace {

std::vector<std::string> hidden_labels(HiddenWindows& hidden) { return hidden.get(); }

// Writes the fake's state without going through a window call, so the preparation adds nothing to
// operations().
void place(shell::fake::FakeWindow& w, bool visible, Position p, Size s) {
  w.state().visible = visible;
  w.state().position = p;
  w.state().size = s;
}

}  // namespace

TEST(Toggle, HidesTheVisibleWindowsThenBringsBackExactlyThose) {
  test::Desk desk;
  HiddenWindows hidden;
  // With two windows visible, the remembered list has an order to keep; settings stays hidden and
  // must not come back with them.
  desk.answer->state().visible = true;
  toggle_windows(*desk.app, hidden);
  EXPECT_EQ(hidden_labels(hidden), (std::vector<std::string>{"overlay", "answer"}));
  toggle_windows(*desk.app, hidden);
  // The windows return in the order of the list, and the overlay is focused only after the last
  // one is shown.
  EXPECT_EQ(desk.app->operations(), (std::vector<std::string>{"overlay: hide", "answer: hide", "overlay: show",
                                                              "answer: show", "overlay: focus"}));
  EXPECT_TRUE(hidden_labels(hidden).empty());
  EXPECT_FALSE(desk.settings->state().visible);
}

TEST(Toggle, WithNothingRememberedShowsTheOverlayAlone) {
  test::Desk desk;
  HiddenWindows hidden;
  desk.overlay->state().visible = false;
  toggle_windows(*desk.app, hidden);
  // An empty list falls back to the overlay, so the toggle can't leave the user with no window at
  // all.
  EXPECT_EQ(desk.app->operations(), (std::vector<std::string>{"overlay: show", "overlay: focus"}));
  EXPECT_FALSE(desk.answer->state().visible);
}

TEST(Toggle, AnUnreadableOverlayCountsAsHidden) {
  test::Desk desk;
  HiddenWindows hidden;
  hidden.set({"answer"});
  // The overlay is in fact visible here. Since the failed read counts as hidden, the toggle takes
  // the showing branch: it shows the one remembered window and still focuses the overlay, which it
  // does not show because the list lacks it.
  desk.overlay->fail("is_visible");
  toggle_windows(*desk.app, hidden);
  EXPECT_EQ(desk.app->operations(), (std::vector<std::string>{"answer: show", "overlay: focus"}));
}

TEST(HideAll, ReplacesTheRememberedList) {
  test::Desk desk;
  HiddenWindows hidden;
  // A label from an earlier hide, which must not survive the next call even when that call finds
  // nothing to hide.
  hidden.set({"settings"});
  desk.overlay->state().visible = false;
  hide_all_windows(*desk.app, hidden);  // nothing visible: the list empties
  EXPECT_TRUE(hidden_labels(hidden).empty());

  // Unreadable visibility: left alone and not listed; a failed hide stays listed.
  desk.overlay->state().visible = desk.answer->state().visible = desk.settings->state().visible = true;
  desk.overlay->fail("is_visible");
  desk.answer->fail("hide");
  hide_all_windows(*desk.app, hidden);
  EXPECT_EQ(hidden_labels(hidden), (std::vector<std::string>{"answer", "settings"}));
  // A failed call leaves no entry in operations(), so the answer is missing here although its
  // label is in the list. The list records what was visible, not what was hidden successfully.
  EXPECT_EQ(desk.app->operations(), std::vector<std::string>{"settings: hide"});
}

TEST(MoveBy, MovesEveryWindowAndAlignsAVisibleAnswer) {
  test::Desk desk;
  place(*desk.answer, true, {300, 600}, {500, 200});
  place(*desk.settings, false, {60, 120}, {700, 560});
  // The answer first moves from (300, 600) to (310, 580) and is then pulled to the overlay's new
  // left edge, 60 + 10 = 70. Settings keeps its own width of 700, as only the answer is aligned.
  move_windows_by(*desk.app, 10, -20);
  EXPECT_EQ(desk.overlay->state().position, (Position{70, 40}));
  EXPECT_EQ(desk.settings->state().position, (Position{70, 100}));
  EXPECT_EQ(desk.settings->state().size, (Size{700, 560}));
  // The overlay's left edge and width; its own top and height.
  EXPECT_EQ(desk.answer->state().position, (Position{70, 580}));
  EXPECT_EQ(desk.answer->state().size, (Size{880, 200}));

  // Hidden: moved, not aligned.
  place(*desk.answer, false, {300, 600}, {500, 200});
  move_windows_by(*desk.app, 1, 1);
  EXPECT_EQ(desk.answer->state().position, (Position{301, 601}));
  EXPECT_EQ(desk.answer->state().size, (Size{500, 200}));
}

TEST(MoveBy, UnreadablePositionStaysAndSumsWrap) {
  test::Desk desk;
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  // Both sums leave the 32-bit range: max − 10 + 20 wraps to min + 9, and min + 5 − 10 wraps to
  // max − 4. Plain signed addition would be undefined behaviour here, so the sum has to be made in
  // a way that is defined to wrap.
  desk.overlay->state().position = {max - 10, min + 5};
  desk.settings->fail("outer_position");
  move_windows_by(*desk.app, 20, -10);
  EXPECT_EQ(desk.overlay->state().position, (Position{min + 9, max - 4}));
  EXPECT_EQ(desk.settings->state().position, (Position{60, 120}));
}

TEST(Snap, MovesTheGroupToTheEdgeOfTheOverlaysWorkArea) {
  struct Case {
    SnapEdge edge;
    Position moved_by;
  } cases[] = {
      {SnapEdge::left, {-76, 0}},    // visible windows span x 100 .. 1,100
      {SnapEdge::right, {796, 0}},   // 1,920 − 1,100 − 24
      {SnapEdge::top, {0, -26}},     // topmost at y 50
      {SnapEdge::bottom, {0, 116}},  // lowest bottom at y 900, work area 1,040 high
  };
  // The box around the visible windows is placed 24 from the chosen edge: 24 − 100 = −76 on the
  // left, 1,040 − 24 − 900 = 116 at the bottom. That single offset goes to every window, so their
  // distances from each other stay the same.
  for (const auto& c : cases) {
    test::Desk desk;
    place(*desk.overlay, true, {100, 50}, {1000, 100});
    place(*desk.answer, true, {100, 400}, {1000, 500});
    place(*desk.settings, false, {5000, 5000}, {10, 10});  // hidden: not in the box, moved anyway
    snap_windows(*desk.app, c.edge);
    EXPECT_EQ(desk.overlay->state().position, (Position{100 + c.moved_by.x, 50 + c.moved_by.y}));
    EXPECT_EQ(desk.answer->state().position, (Position{100 + c.moved_by.x, 400 + c.moved_by.y}));
    EXPECT_EQ(desk.settings->state().position, (Position{5000 + c.moved_by.x, 5000 + c.moved_by.y}));
  }
}

TEST(Snap, UsesTheOverlaysMonitorEvenWhenItIsHidden) {
  test::Desk desk;
  place(*desk.overlay, false, {100, 60}, {880, 480});
  // Only the overlay is on this second monitor. The box holds just the visible answer at x 100,
  // and its target is 1,920 + 24 = 1,944, so both windows move by 1,844.
  desk.overlay->state().monitor = shell::fake::make_monitor({{1920, 0}, {1280, 1000}});
  place(*desk.answer, true, {100, 400}, {880, 500});
  snap_windows(*desk.app, SnapEdge::left);
  EXPECT_EQ(desk.answer->state().position, (Position{1944, 400}));
  EXPECT_EQ(desk.overlay->state().position, (Position{1944, 60}));
}

TEST(Snap, MovesNothingWithoutVisibleWindowsOrMonitor) {
  {
    test::Desk desk;
    // No visible window means no box to measure, and so no offset.
    desk.overlay->state().visible = false;
    snap_windows(*desk.app, SnapEdge::left);
    EXPECT_TRUE(desk.app->operations().empty());
  }
  {
    test::Desk desk;
    // Here the overlay has no monitor, while in the next block the call that asks for it fails.
    // Both must end without a move.
    desk.overlay->state().monitor.reset();
    snap_windows(*desk.app, SnapEdge::bottom);
    EXPECT_TRUE(desk.app->operations().empty());
  }
  {
    test::Desk desk;
    desk.overlay->fail("current_monitor");
    snap_windows(*desk.app, SnapEdge::top);
    EXPECT_TRUE(desk.app->operations().empty());
  }
}

TEST(Center, PlacesTheOverlayAtTheTopAndTheOthersUnderIt) {
  struct Case {
    double scale;
    bool scale_fails;
    shell::Rect area;
    Size overlay;
    Position at, under;
  } cases[] = {
      {1.25, false, {{0, 0}, {1920, 1040}}, {980, 120}, {470, 12}, {470, 135}},
      {1.0, false, {{0, 0}, {1920, 1040}}, {980, 120}, {470, 12}, {470, 134}},
      {1.25, true, {{0, 0}, {1920, 1040}}, {980, 120}, {470, 12}, {470, 134}},  // gap 2 when unreadable
      {2.0, false, {{1920, 30}, {2560, 1400}}, {980, 120}, {1920 + 790, 42}, {1920 + 790, 42 + 124}},
      {1.0, false, {{100, 0}, {1000, 800}}, {1005, 50}, {98, 12}, {98, 64}},  // wider than the area: −5 / 2 = −2
  };
  // The overlay is centred across the work area, 12 below its top: (1,920 − 980) / 2 = 470. The
  // others share its left edge and start after its height and the gap: 12 + 120 + 3 = 135 at scale
  // 1.25. The area's own origin is added, which the fourth row shows. In the last row, division
  // towards zero gives 100 − 2 = 98, where rounding down would give 97.
  for (const auto& c : cases) {
    test::Desk desk;
    for (const auto& w : {desk.overlay, desk.answer, desk.settings})
      w->state().monitor = shell::fake::make_monitor(c.area, c.scale);
    desk.overlay->state().size = c.overlay;
    // Settings already has the overlay's width, while the answer starts at 880 and has to be
    // widened; both must end up equal.
    desk.settings->state().size = {c.overlay.width, 560};
    if (c.scale_fails) desk.overlay->fail("scale_factor");
    center_overlay(*desk.app);
    EXPECT_EQ(desk.overlay->state().position, c.at) << c.scale;
    for (const auto& w : {desk.answer, desk.settings}) {
      EXPECT_EQ(w->state().position, c.under) << w->label() << " " << c.scale;
      EXPECT_EQ(w->state().size.width, c.overlay.width) << w->label();
    }
    EXPECT_EQ(desk.answer->state().size.height, 520u);
    EXPECT_FALSE(desk.answer->state().visible);  // hidden windows are placed, not shown
  }
}

TEST(Center, ResizesOnlyWindowsOfAnotherWidth) {
  test::Desk desk;
  // With its size unreadable, settings can't be compared with the overlay's width, so it is moved
  // but not resized. The answer already has the right width of 880, and so no resize appears in
  // the list. The top of 494 is 12 + 480 + 2.
  desk.settings->fail("outer_size");
  center_overlay(*desk.app);
  EXPECT_EQ(desk.app->operations(),
            (std::vector<std::string>{"overlay: set_position 520 12", "answer: set_position 520 494",
                                      "settings: set_position 520 494"}));
}

TEST(Center, GapIsTwiceTheScaleRoundedHalfAwayFromZero) {
  // The 1.25 row tells the rounding rules apart: 2.5 becomes 3, while rounding halves to even
  // would give 2.
  const std::pair<double, std::int32_t> cases[] = {{1.0, 2}, {1.25, 3}, {1.5, 3}, {1.75, 4}, {2.0, 4}, {0.75, 2}};
  for (const auto& [scale, gap] : cases) EXPECT_EQ(gap_under_overlay(scale), gap) << scale;
}

TEST(Focus, ClearsNoActivateBringsForwardAndFocusesEvenAfterAFailure) {
  test::Desk desk;
  desk.overlay->state().no_activate = true;
  // The middle step fails, yet the focus request after it must still be made.
  desk.overlay->fail("bring_to_foreground");
  focus_window_for_input(*desk.overlay);
  EXPECT_FALSE(desk.overlay->state().no_activate);
  EXPECT_EQ(desk.overlay->state().focus_requests, 1);
}

TEST(Style, OnlyTheOverlayBecomesNonActivating) {
  test::Desk desk;
  for (const auto& w : {desk.overlay, desk.settings}) style_window(*w);
  // The whole list is compared, so the order counts as well: the overlay's flag comes first,
  // followed by the three steps it shares with settings.
  EXPECT_EQ(desk.app->operations(),
            (std::vector<std::string>{"overlay: set_no_activate on", "overlay: clear_border_colour",
                                      "overlay: set_shadow off", "overlay: blur_behind_empty_region",
                                      "settings: clear_border_colour", "settings: set_shadow off",
                                      "settings: blur_behind_empty_region"}));
}
