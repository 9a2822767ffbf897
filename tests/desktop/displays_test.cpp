// Displays and capture on a real X server: the Xvfb the test runner starts, whose screen
// (width x height x depth) KW_XVFB_SCREEN names; it runs at depths 16, 24 and 30.
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/displays.hpp"
#include "core/images.hpp"
#include "platform/linux/xcb_display.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/x_pattern.hpp"

using namespace kw;
using platform::MonitorRect;
using platform::RgbPixels;
using platform::xcb::GrabPath;
using platform::xcb::PixelFormat;
using platform::xcb::PixelReader;
using platform::xcb::XcbDisplaySource;

namespace {

struct Screen {
  std::int32_t width = 1920, height = 1080;
  unsigned depth = 24;
  std::size_t bytes_per_pixel() const { return depth <= 16 ? 2 : 4; }
};

const Screen& screen() {
  static const Screen s = [] {
    Screen out;
    const char* text = std::getenv("KW_XVFB_SCREEN");
    char x1 = 0, x2 = 0;
    if (text) std::istringstream(text) >> out.width >> x1 >> out.height >> x2 >> out.depth;
    return out;
  }();
  return s;
}

// Every pixel of `pixels` (the window's area) against the window's pattern; the first mismatch.
std::string mismatch(const RgbPixels& pixels, const test::PatternWindow& window) {
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    for (std::uint32_t x = 0; x < pixels.width; ++x) {
      const auto* p = &pixels.rgb[(std::size_t{y} * pixels.width + x) * 3];
      const test::Rgb want = window.expected(x, y);
      if (test::Rgb{p[0], p[1], p[2]} != want) {
        return "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) + " " +
               std::to_string(p[1]) + " " + std::to_string(p[2]) + " for " + std::to_string(want.r) + " " +
               std::to_string(want.g) + " " + std::to_string(want.b);
      }
    }
  }
  return {};
}

// Grabs `area` until a grab of it is by shared memory: the first grab of an area is by plain
// GetImage while the source makes its segment.
std::expected<RgbPixels, std::string> grab_by_shm(XcbDisplaySource& source, const MonitorRect& area) {
  std::expected<RgbPixels, std::string> pixels = std::unexpected("");
  const bool by_shm = test::eventually([&] {
    pixels = source.grab(area);
    return !pixels || source.last_path() == GrabPath::shm;
  });
  if (!by_shm) return std::unexpected("no grab by shared memory");
  return pixels;
}

// Puts the screen back to its size at the start of a test that changes it.
struct ScreenSizeRestored {
  ~ScreenSizeRestored() {
    test::set_screen_size(static_cast<std::uint16_t>(screen().width), static_cast<std::uint16_t>(screen().height));
  }
};

}  // namespace

TEST(XcbDisplays, TheScreenIsTheOneMainDisplay) {
  XcbDisplaySource source;
  const std::string label = "Main display (" + std::to_string(screen().width) + "\u00d7" +
                            std::to_string(screen().height) + ")";
  EXPECT_EQ(core::list_displays(source), (std::vector<core::DisplayInfo>{{1, label, true}}));
  const auto png = core::capture_display(source, 1);
  ASSERT_TRUE(png.has_value()) << png.error();
  const auto image = core::images::decode_png(*png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(screen().width));
  EXPECT_EQ(image->height, static_cast<std::uint32_t>(screen().height));
}

// At 16 bits the channels are 5-6-5, at 30 bits 10-10-10: each level reads as its nearest
// 8-bit value.
TEST(XcbDisplays, SharedMemoryAndPlainCaptureMatchEveryPixel) {
  test::PatternWindow window(300, 200, 1000, 700);
  const MonitorRect area{300, 200, 1300, 900, true};
  XcbDisplaySource shared;
  const auto first = shared.grab(area);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(shared.last_path(), GrabPath::plain);
  EXPECT_EQ(mismatch(*first, window), "");
  const auto by_shm = grab_by_shm(shared, area);
  ASSERT_TRUE(by_shm.has_value()) << by_shm.error();
  EXPECT_EQ(mismatch(*by_shm, window), "");

  XcbDisplaySource plain({.use_shm = false});
  const auto by_request = plain.grab(area);
  ASSERT_TRUE(by_request.has_value()) << by_request.error();
  EXPECT_EQ(plain.last_path(), GrabPath::plain);
  EXPECT_EQ(mismatch(*by_request, window), "");
  EXPECT_EQ(by_shm->rgb, by_request->rgb);
}

TEST(XcbDisplays, AnAreaPastTheScreenIsAnErrorNotAnExit) {
  const std::int32_t w = screen().width, h = screen().height;
  for (const bool shm : {true, false}) {
    XcbDisplaySource source({.use_shm = shm});
    // With a segment ready, the shared-memory request is the one refused first.
    if (shm) ASSERT_TRUE(grab_by_shm(source, {0, 0, 200, 200, true}).has_value());
    EXPECT_EQ(source.grab({w - 40, h - 60, w + 60, h + 40, true}),
              std::unexpected(std::string("GetImage failed: BadMatch")));
    // The process and the source still work.
    EXPECT_TRUE(source.grab({0, 0, 10, 10, true}).has_value());
    EXPECT_EQ(source.last_path(), shm ? GrabPath::shm : GrabPath::plain);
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

// A fresh segment for a whole screen costs the server and us a page fault per page; one made
// after the first grab serves the next ones, until the screen changes.
TEST(XcbDisplays, OneSegmentServesEveryGrabUntilTheScreenChanges) {
  // Those of the sources of earlier tests go once the server has let them go.
  ASSERT_TRUE(test::eventually([] { return test::own_shm_segments().empty(); }));
  const std::size_t bpp = screen().bytes_per_pixel();
  const auto segment_of_size = [](std::size_t size) {
    return test::eventually([&] {
      const auto now = test::own_shm_segments();
      return now.size() == 1 && now[0].second == size;
    });
  };
  test::PatternWindow window(300, 200, 1000, 700);
  auto source = std::make_unique<XcbDisplaySource>();
  const MonitorRect area{300, 200, 1300, 900, true};
  ASSERT_TRUE(grab_by_shm(*source, area).has_value());
  const auto first = test::own_shm_segments();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].second, 1000 * bpp * 700);
  for (const MonitorRect& again : {area, MonitorRect{300, 200, 800, 500, true}, area}) {
    const auto pixels = source->grab(again);
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(source->last_path(), GrabPath::shm);
    EXPECT_EQ(test::own_shm_segments(), first);
  }
  EXPECT_EQ(mismatch(*source->grab(area), window), "");

  // A larger area needs a larger segment, which replaces the first.
  const MonitorRect whole{0, 0, screen().width, screen().height, true};
  ASSERT_TRUE(grab_by_shm(*source, whole).has_value());
  ASSERT_TRUE(segment_of_size(static_cast<std::size_t>(screen().width) * bpp * screen().height));
  EXPECT_NE(test::own_shm_segments()[0].first, first[0].first);

  {
    // The user picks a smaller resolution: the next capture is of the new screen, and the
    // segment of the old one goes; the next one is of the new size.
    ScreenSizeRestored restored;
    test::set_screen_size(1400, 1000);
    const auto after = core::capture_pixels(*source, 1);
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(std::pair(after->width, after->height), std::pair(1400u, 1000u));
    EXPECT_EQ(source->last_path(), GrabPath::plain);
    ASSERT_TRUE(grab_by_shm(*source, {0, 0, 1400, 1000, true}).has_value());
    EXPECT_TRUE(segment_of_size(1400 * bpp * 1000));
    window.redraw();
    EXPECT_EQ(mismatch(*source->grab(area), window), "");
  }

  source.reset();
  EXPECT_TRUE(test::eventually([] { return test::own_shm_segments().empty(); })) << test::own_shm_segments().size();
}

// A queue capture and a solve capture may grab at once on two blocking-pool threads. The
// server is held until both threads are about to grab: the first one's request waits in the
// server while the second starts.
TEST(XcbDisplays, GrabsFromTwoThreadsAtOnceEachGetTheirOwnPixels) {
  test::PatternWindow left(100, 100, 500, 400, 1), right(700, 100, 500, 400, 2);
  XcbDisplaySource source;
  ASSERT_TRUE(grab_by_shm(source, {100, 100, 600, 500, true}).has_value());
  std::expected<RgbPixels, std::string> of_left = std::unexpected(""), of_right = std::unexpected("");
  {
    test::ServerGrab held;
    std::latch started(2);
    std::jthread a([&] {
      started.count_down();
      of_left = source.grab({100, 100, 600, 500, true});
    });
    std::jthread b([&] {
      started.count_down();
      of_right = source.grab({700, 100, 1200, 500, true});
    });
    started.wait();
    held.release();
  }
  ASSERT_TRUE(of_left.has_value() && of_right.has_value());
  EXPECT_EQ(source.last_path(), GrabPath::shm);
  EXPECT_EQ(mismatch(*of_left, left), "");
  EXPECT_EQ(mismatch(*of_right, right), "");
}

// Servers this test cannot start: other byte orders and pixel sizes.
TEST(XcbPixelFormats, EachChannelIsReadByItsMask) {
  struct Case {
    const char* what;
    PixelFormat format;
    std::uint32_t width;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> rgb;
  };
  const std::vector<Case> cases = {
      // Red level 16 of 31, green 32 of 63, blue 16 of 31: 132, 130, 132.
      {"5-6-5, LSB first", {16, 32, true, 0xf800, 0x07e0, 0x001f}, 2, {0x00, 0xf8, 0x10, 0x84}, {255, 0, 0, 132, 130, 132}},
      {"5-6-5, MSB first", {16, 32, false, 0xf800, 0x07e0, 0x001f}, 2, {0xf8, 0x00, 0x84, 0x10}, {255, 0, 0, 132, 130, 132}},
      {"5-5-5", {16, 32, true, 0x7c00, 0x03e0, 0x001f}, 1, {0xff, 0x7f, 0, 0}, {255, 255, 255}},
      // Red 1023, green 3 (0.75 of a step: 1), blue 512 (127.6: 128).
      {"10-10-10, LSB first", {32, 32, true, 0x3ff00000, 0x000ffc00, 0x000003ff}, 1, {0x00, 0x0e, 0xf0, 0x3f}, {255, 1, 128}},
      {"10-10-10, MSB first", {32, 32, false, 0x3ff00000, 0x000ffc00, 0x000003ff}, 1, {0x3f, 0xf0, 0x0e, 0x00}, {255, 1, 128}},
      {"8-8-8, MSB first", {32, 32, false, 0xff0000, 0x00ff00, 0x0000ff}, 1, {0x00, 10, 20, 30}, {10, 20, 30}},
      {"8-8-8, red lowest", {32, 32, true, 0x0000ff, 0x00ff00, 0xff0000}, 1, {10, 20, 30, 0}, {10, 20, 30}},
      {"8-8-8 in 24 bits", {24, 32, true, 0xff0000, 0x00ff00, 0x0000ff}, 1, {30, 20, 10, 0}, {10, 20, 30}},
      // Red level 3 of 7: 109.
      {"3-3-2", {8, 32, true, 0xe0, 0x1c, 0x03}, 2, {0x60, 0x1f, 0, 0}, {109, 0, 0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    const auto reader = PixelReader::make(c.format);
    ASSERT_TRUE(reader.has_value()) << c.what << ": " << reader.error();
    const RgbPixels pixels = reader->read(c.data.data(), c.width, 1);
    EXPECT_EQ(pixels.rgb, c.rgb) << c.what;
  }

  // Byte-sized channels in any order, in rows long enough to be read several pixels at once
  // and with pixels left over at each row's end.
  for (const auto& [what, format, r, g, b] : {
           std::tuple{"blue lowest", PixelFormat{32, 32, true, 0xff0000, 0x00ff00, 0x0000ff}, 2, 1, 0},
           std::tuple{"blue lowest, MSB first", PixelFormat{32, 32, false, 0xff0000, 0x00ff00, 0x0000ff}, 1, 2, 3},
           std::tuple{"red lowest", PixelFormat{32, 32, true, 0x0000ff, 0x00ff00, 0xff0000}, 0, 1, 2},
       }) {
    constexpr std::uint32_t width = 23, height = 3;
    std::vector<std::uint8_t> data(width * height * 4, 0xee), rgb;
    for (std::uint32_t i = 0; i < width * height; ++i) {
      const std::uint8_t levels[] = {static_cast<std::uint8_t>(i * 3 + 1), static_cast<std::uint8_t>(i * 5 + 2),
                                     static_cast<std::uint8_t>(i * 7 + 3)};
      data[i * 4 + r] = levels[0];
      data[i * 4 + g] = levels[1];
      data[i * 4 + b] = levels[2];
      rgb.insert(rgb.end(), levels, levels + 3);
    }
    const auto reader = PixelReader::make(format);
    ASSERT_TRUE(reader.has_value()) << what;
    EXPECT_EQ(reader->read(data.data(), width, height).rgb, rgb) << what;
  }

  // Rows are padded to the scanline pad: three 16-bit pixels take 8 bytes a row.
  const auto reader = PixelReader::make({16, 32, true, 0xf800, 0x07e0, 0x001f});
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->stride(3), 8u);
  const std::vector<std::uint8_t> rows = {0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(reader->read(rows.data(), 3, 2).rgb,
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0}));

  for (const PixelFormat& refused : {PixelFormat{12, 32, true, 0xf00, 0x0f0, 0x00f},
                                     PixelFormat{32, 32, true, 0xff0000, 0, 0xff},
                                     PixelFormat{32, 32, true, 0xff0000, 0x00ff00, 0x0f00f0},
                                     PixelFormat{32, 32, true, 0xff0000, 0x01ff00, 0xff},
                                     PixelFormat{16, 32, true, 0x1f0000, 0x07e0, 0x1f}}) {
    EXPECT_FALSE(PixelReader::make(refused).has_value()) << std::hex << refused.blue_mask;
  }
  EXPECT_EQ(PixelReader::make({12, 32, true, 0xf00, 0x0f0, 0x00f}).error(),
            "unsupported visual: channel masks 0xf00 0xf0 0xf in 12-bit pixels");
}
