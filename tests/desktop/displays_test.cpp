// Displays and capture on a real X server (Xvfb at 3840 × 2160, started by the test runner).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/displays.hpp"
#include "core/images.hpp"
#include "platform/linux/xcb_display.hpp"
#include "support/env.hpp"
#include "support/x_pattern.hpp"

using namespace kw;
using platform::MonitorRect;
using platform::xcb::GrabPath;
using platform::xcb::XcbDisplaySource;

namespace {

// Every pixel of `pixels` (the window's area) against the pattern; the first mismatch.
std::string mismatch(const platform::RgbPixels& pixels) {
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    for (std::uint32_t x = 0; x < pixels.width; ++x) {
      const auto* p = &pixels.rgb[(std::size_t{y} * pixels.width + x) * 3];
      if (test::Rgb{p[0], p[1], p[2]} != test::PatternWindow::pixel(x, y))
        return "at " + std::to_string(x) + "," + std::to_string(y);
    }
  }
  return {};
}

}  // namespace

TEST(XcbDisplays, TheScreenIsTheOneMainDisplay) {
  XcbDisplaySource source;
  EXPECT_EQ(core::list_displays(source),
            (std::vector<core::DisplayInfo>{{1, "Main display (3840\u00d72160)", true}}));
  const auto png = core::capture_display(source, 1);
  ASSERT_TRUE(png.has_value()) << png.error();
  const auto image = core::images::decode_png(*png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 3840u);
  EXPECT_EQ(image->height, 2160u);
}

TEST(XcbDisplays, SharedMemoryAndPlainCaptureMatchEveryPixel) {
  test::PatternWindow window(300, 200, 1000, 700);
  const MonitorRect area{300, 200, 1300, 900, true};
  XcbDisplaySource shared;
  const auto by_shm = shared.grab(area);
  ASSERT_TRUE(by_shm.has_value()) << by_shm.error();
  EXPECT_EQ(shared.last_path(), GrabPath::shm);
  EXPECT_EQ(mismatch(*by_shm), "");

  XcbDisplaySource plain({.use_shm = false});
  const auto by_request = plain.grab(area);
  ASSERT_TRUE(by_request.has_value()) << by_request.error();
  EXPECT_EQ(plain.last_path(), GrabPath::plain);
  EXPECT_EQ(mismatch(*by_request), "");
  EXPECT_EQ(by_shm->rgb, by_request->rgb);
}

TEST(XcbDisplays, AnAreaPastTheScreenIsAnErrorNotAnExit) {
  for (const bool shm : {true, false}) {
    XcbDisplaySource source({.use_shm = shm});
    EXPECT_EQ(source.grab({3800, 2100, 3900, 2200, true}), std::unexpected(std::string("GetImage failed: BadMatch")));
    // The process and the source still work.
    EXPECT_TRUE(source.grab({0, 0, 10, 10, true}).has_value());
  }
}

TEST(XcbDisplays, WithoutADisplay) {
  test::ScopedEnv env;
  env.unset("DISPLAY");
  XcbDisplaySource source;
  EXPECT_TRUE(source.monitors().empty());
  EXPECT_EQ(core::list_displays(source), (std::vector<core::DisplayInfo>{{1, "Main display", true}}));
  EXPECT_EQ(core::capture_display(source, 1), std::unexpected(std::string("no displays found")));
  EXPECT_EQ(source.grab({0, 0, 10, 10, true}), std::unexpected(std::string("cannot open display")));
}
