/*
 * Drives stealth mode and the tray icon through a desk whose app holds a fake tray, so builds,
 * failures, clicks and menu choices are checked without a real desktop. Turning stealth off is
 * what puts the icon up, so the handler cases do that before they send events to "main". The
 * fake's icon count, build count and step list show what happened to the tray; the overlay's
 * visible flag and the app's exit requests show what a handler did.
 */
#include "lib/tray.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "lib/dispatch.hpp"
#include "lib/tray_icon_png.hpp"

using namespace kw;
using namespace kw::lib;
using shell::TrayIconEvent;
using Kind = shell::TrayIconEvent::Kind;

namespace {

// Returns what the switch wrote to stderr, so "" means nothing was logged. The capture cannot be
// nested: do not call this while another stderr capture is open.
std::string stealth(test::Desk& desk, bool enabled) {
  testing::internal::CaptureStderr();
  set_stealth_mode(*desk.app, enabled);
  return testing::internal::GetCapturedStderr();
}

// Dispatch returns true even when the arguments are rejected, so success or failure shows only in
// the returned text. The resolver is shared with the call and read straight after dispatch.
std::string command(test::Desk& desk, std::string_view args) {
  auto resolver = std::make_shared<test::RecordingResolver>();
  EXPECT_TRUE(dispatch_command(*desk.app, test::call_with("set_stealth_mode", args, resolver)));
  return resolver->answer() ? resolver->answer()->text() : "no answer";
}

}  // namespace

TEST(TrayIcon, TheCompiledPictureIsA32By32RgbaPng) {
  // The PNG signature (8 bytes) and the whole IHDR chunk (25) make 33; stopping here keeps the
  // subspans below in range.
  ASSERT_GT(tray_icon_png.size(), 33u);
  EXPECT_EQ(tray_icon_png.subspan(12, 4)[0], 'I');  // the first chunk is IHDR
  // Skips 8 signature bytes, 4 of chunk length and 4 of chunk type. Width and height are
  // big-endian, so their low bytes are at 3 and 7.
  const auto ihdr = tray_icon_png.subspan(16, 10);
  EXPECT_EQ(ihdr[3], 32);  // width
  EXPECT_EQ(ihdr[7], 32);  // height
  EXPECT_EQ(ihdr[8], 8);   // bits per channel
  EXPECT_EQ(ihdr[9], 6);   // RGBA
}

TEST(StealthMode, OffBuildsOneIconOnceAndOnRemovesIt) {
  test::Desk desk;
  auto& tray = desk.app->fake_tray();
  EXPECT_EQ(stealth(desk, true), "");  // nothing to remove
  EXPECT_EQ(tray.icon_count(), 0u);

  // The second call finds the icon already up and must leave the build count at 1.
  EXPECT_EQ(stealth(desk, false), "");
  EXPECT_EQ(stealth(desk, false), "");
  EXPECT_EQ(tray.builds(), 1);
  const auto* icon = tray.icon("main");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->tooltip, "Kestrowl");
  EXPECT_EQ(icon->menu, (shell::TrayMenu{{{"show", "Show / Hide Overlay", true, std::nullopt},
                                          {"quit", "Quit Kestrowl", true, std::nullopt}}}));
  // A left release toggles the overlay, so the left button must not open the menu as well.
  EXPECT_FALSE(icon->menu_on_left_click);
  EXPECT_TRUE(icon->menu_on_right_click);
  EXPECT_EQ(icon->icon.width, 32u);
  EXPECT_EQ(icon->icon.height, 32u);

  EXPECT_EQ(stealth(desk, true), "");
  EXPECT_EQ(tray.icon_count(), 0u);
  EXPECT_EQ(stealth(desk, false), "");
  // The count is a running total: removing the icon does not lower it, and the rebuild takes it
  // from 1 to 2.
  EXPECT_EQ(tray.builds(), 2);
}

TEST(StealthMode, AFailedStepLogsLeavesNoIconAndTheNextOffBuilds) {
  for (const std::string step : {"menu_item show", "menu_item quit", "menu", "image", "build"}) {
    // A new desk for each step, so no icon or failure carries over from the previous one.
    test::Desk desk;
    auto& tray = desk.app->fake_tray();
    tray.fail(step);
    EXPECT_EQ(stealth(desk, false), "[stealth] tray create failed: " + step + " failed\n");
    EXPECT_EQ(tray.icon_count(), 0u) << step;
    EXPECT_EQ(tray.steps().back(), step);  // nothing after the failed step
    tray.heal();
    // A failed attempt must not be remembered as an icon in place, or this call would build
    // nothing.
    EXPECT_EQ(stealth(desk, false), "");
    EXPECT_TRUE(tray.has_icon("main")) << step;
  }
}

TEST(StealthMode, UnreadableEnabledIsRejectedAndTheTrayUntouched) {
  test::Desk desk;
  auto& tray = desk.app->fake_tray();
  for (const auto args : {R"({})", R"({"enabled":1})", R"({"enabled":"false"})", R"({"enabled":null})"}) {
    EXPECT_TRUE(command(desk, args).starts_with("reject: ")) << args;
    // The arguments are checked before the first tray step, so even a partial build would show
    // here.
    EXPECT_TRUE(tray.steps().empty()) << args;
  }
  EXPECT_EQ(command(desk, R"({"enabled":false})"), "null");
  EXPECT_EQ(command(desk, R"({"enabled":true})"), "null");
  EXPECT_EQ(tray.icon_count(), 0u);
  EXPECT_EQ(tray.builds(), 1);
}

TEST(TrayHandlers, OnlyALeftReleaseOfTheIconToggles) {
  using shell::ButtonState;
  using shell::MouseButton;
  // A press and its release are separate click events; acting on both would flip the overlay twice
  // and leave it as it was.
  struct Case {
    TrayIconEvent event;
    bool toggles;
  } cases[] = {
      {{Kind::click, MouseButton::left, ButtonState::up}, true},
      {{Kind::click, MouseButton::left, ButtonState::down}, false},
      {{Kind::click, MouseButton::right, ButtonState::up}, false},
      {{Kind::click, MouseButton::right, ButtonState::down}, false},
      {{Kind::click, MouseButton::middle, ButtonState::up}, false},
      {{Kind::double_click, MouseButton::left, ButtonState::down}, false},
      {{Kind::enter}, false},
      {{Kind::move}, false},
      {{Kind::leave}, false},
  };
  for (const auto& c : cases) {
    test::Desk desk;
    set_stealth_mode(*desk.app, false);
    desk.app->fake_tray().icon_event(*desk.app, "main", c.event);
    // The overlay starts visible, so one toggle hides it and an ignored event leaves it shown.
    EXPECT_EQ(desk.overlay->state().visible, !c.toggles) << static_cast<int>(c.event.kind);
    if (c.toggles) {
      desk.app->fake_tray().icon_event(*desk.app, "main", c.event);
      EXPECT_TRUE(desk.overlay->state().visible);  // and back
    }
  }
}

TEST(TrayHandlers, ShowTogglesQuitExitsWithoutALineOthersDoNothing) {
  test::Desk desk;
  set_stealth_mode(*desk.app, false);
  auto& tray = desk.app->fake_tray();
  tray.choose_menu_item(*desk.app, "main", "show");
  EXPECT_FALSE(desk.overlay->state().visible);
  tray.choose_menu_item(*desk.app, "main", "show");
  EXPECT_TRUE(desk.overlay->state().visible);

  // Drops what the two toggles above recorded, so the list shows only what the ids below cause.
  desk.app->clear_operations();
  testing::internal::CaptureStderr();
  // Ids match exactly: neither a different case nor a trailing space is forgiven.
  for (const auto id : {"Show", "quit ", "", "exit"}) tray.choose_menu_item(*desk.app, "main", id);
  EXPECT_TRUE(desk.app->operations().empty());
  EXPECT_TRUE(desk.app->exit_requests().empty());
  tray.choose_menu_item(*desk.app, "main", "quit");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(desk.app->exit_requests(), std::vector<std::int32_t>{0});
}
