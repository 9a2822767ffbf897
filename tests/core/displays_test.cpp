// The display list and the capture of one display, on a scripted screen source.
#include <gtest/gtest.h>

#include "core/displays.hpp"
#include "platform/fake/scripted_screen.hpp"

using namespace kw;
using platform::MonitorRect;

namespace {

// Flattens each display to one string, index, label and a trailing " main", so that a single
// comparison checks the numbering, the order and the flag together.
std::vector<std::string> labels(const std::vector<core::DisplayInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(std::to_string(d.index) + " " + d.label + (d.is_main ? " main" : ""));
  return out;
}

}  // namespace

TEST(Displays, PrimaryFirstOthersInSystemOrder) {
  platform::fake::ScriptedScreen screen;
  // The edges are left, top, right, bottom, so {1920, -200, 3840, 1000} is 1920 wide and 1200
  // high. The primary is second here, yet must come out as number 1.
  screen.set_monitors({{-1280, 0, 0, 1024, false}, {0, 0, 1920, 1080, true}, {1920, -200, 3840, 1000, false}});
  EXPECT_EQ(labels(core::list_displays(screen)),
            (std::vector<std::string>{"1 Main display (1920\u00d71080) main", "2 Display (1280\u00d71024)",
                                      "3 Display (1920\u00d71200)"}));
  EXPECT_EQ(json::write(core::to_json(core::list_displays(screen)[0])),
            R"j({"index":1,"label":"Main display (1920×1080)","isMain":true})j");

  // None marked primary, as on a bare X server: the first counts as primary.
  screen.set_monitors({{0, 0, 800, 600, false}, {800, 0, 1600, 600, false}});
  EXPECT_EQ(labels(core::list_displays(screen)),
            (std::vector<std::string>{"1 Main display (800\u00d7600) main", "2 Display (800\u00d7600)"}));

  // With no monitors the list still holds one entry, marked main, and its label has no size
  // because there is no rectangle to measure.
  screen.set_monitors({});
  EXPECT_EQ(labels(core::list_displays(screen)), (std::vector<std::string>{"1 Main display main"}));
}

TEST(Displays, WhichDisplayAnIndexCaptures) {
  platform::fake::ScriptedScreen screen;
  const MonitorRect side{-1280, 0, 0, 1024, false}, main{0, 0, 1920, 1080, true};
  screen.set_monitors({side, main});
  // Number 2 is the side monitor although the system lists it first, because numbering follows the
  // displayed order. Zero, a number past the end and the largest 32-bit value all fall back to the
  // main display.
  for (const auto& [index, expected] : std::vector<std::pair<std::uint32_t, MonitorRect>>{
           {0, main}, {1, main}, {2, side}, {3, main}, {4294967295u, main}}) {
    ASSERT_TRUE(core::capture_pixels(screen, index).has_value());
    EXPECT_EQ(screen.grabbed().back(), expected) << index;
  }
  screen.set_monitors({side});
  for (std::uint32_t index : {0u, 1u, 2u}) {
    const auto pixels = core::capture_pixels(screen, index);
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(pixels->width, 1280u);
  }
  // The same fallback on a plain list: 0 and 3 match no entry, so the main display's number comes
  // back.
  const std::vector<core::DisplayInfo> list{{1, "a", true}, {2, "b", false}};
  EXPECT_EQ(core::chosen_display(list, 2), 2u);
  EXPECT_EQ(core::chosen_display(list, 0), 1u);
  EXPECT_EQ(core::chosen_display(list, 3), 1u);
}

TEST(Displays, EachFailureTextAndEveryConnectionReleased) {
  platform::fake::ScriptedScreen screen;
  EXPECT_EQ(core::capture_display(screen, 1), std::unexpected(std::string("no displays found")));
  // Left equals right, so the width is 0. The empty grab list below shows that the area is checked
  // before any pixels are asked for.
  screen.set_monitors({{0, 0, 0, 1080, true}});
  EXPECT_EQ(core::capture_display(screen, 1), std::unexpected(std::string("display has an empty area")));
  EXPECT_TRUE(screen.grabbed().empty());
  screen.set_monitors({{0, 0, 64, 48, true}});
  for (const char* text : {"cannot open display", "GetImage failed: BadMatch",
                                 "unsupported visual: 16-bit TrueColor (24- or 32-bit TrueColor needed)"}) {
    // A scripted failure is spent by one grab: the capture after the loop succeeds without a
    // reset.
    screen.fail_grab(text);
    EXPECT_EQ(core::capture_display(screen, 1), std::unexpected(std::string(text)));
  }
  ASSERT_TRUE(core::capture_display(screen, 1).has_value());
  EXPECT_EQ(screen.opens(), screen.releases());
  // Six captures were made: no displays, empty area, three failed grabs and one good one. The
  // first two stop before the grab, which leaves four.
  EXPECT_EQ(screen.opens(), 6u + 4u);  // an enumeration per capture, a grab per capture past the checks
}

TEST(Displays, ACaptureIsThePngOfItsPixels) {
  platform::fake::ScriptedScreen screen;
  // Width 105 - 100 = 5 and height 53 - 50 = 3 differ, so swapped sides would show in the decoded
  // image.
  screen.set_monitors({{100, 50, 105, 53, true}});
  const auto png = core::capture_display(screen, 1);
  ASSERT_TRUE(png.has_value());
  const auto pixels = platform::fake::still_pattern({100, 50, 105, 53, true}, 0);
  EXPECT_EQ(core::images::decode_png(*png), (core::images::Image{5, 3, 3, pixels.rgb}));
}
