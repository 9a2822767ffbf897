/*
 * Gives tests an X11 screen whose content, size and responsiveness they control. PatternWindow
 * paints pixels computed from their coordinates and a variant, and expected() recomputes the same
 * levels as 8-bit colours, so a captured image can be compared exactly. ServerGrab stalls other
 * clients, set_screen_size changes the display's mode through RandR, and own_shm_segments lists
 * shared memory this process created. Each window, grab and resize opens its own connection, and a
 * round trip at the end makes its effect visible to other connections on return.
 */
#include "support/x_pattern.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw::test {

namespace {

// Owns a reply that xcb allocated with malloc; a null reply, meaning the request failed, tests
// false and is harmless to free.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* reply) : p(reply) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct Display {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;

  Display() {
    int screen_number = 0;
    c = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns a connection object even on failure, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      throw std::runtime_error("cannot open display");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The roots come as a list, so the screen named by DISPLAY is reached by stepping: screen 2
    // takes two steps.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    screen = it.data;
  }
  ~Display() { xcb_disconnect(c); }
  Display(const Display&) = delete;

  // A round trip: everything asked before has been done by the server.
  void sync() const { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

// One colour channel of a TrueColor pixel, taken from its mask, which must be nonzero and
// contiguous. For 0x07e0 the shift is 5 and the top level 63.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t top = 0;  // the brightest level

  explicit Channel(std::uint32_t m) : mask(m), shift(std::countr_zero(m)), top(m >> std::countr_zero(m)) {}
  std::uint32_t level(std::uint32_t value) const { return value & top; }
  std::uint8_t to_8bit(std::uint32_t level) const {
    // Scales to 0..255, rounding to nearest by adding half of top: level 16 of 31 gives (4080 +
    // 15) / 31 = 132.
    return static_cast<std::uint8_t>((std::uint64_t{level} * 255 + top / 2) / top);
  }
};

// The result points into the connection's setup data, so it is valid only while that connection is
// open.
const xcb_visualtype_t& root_visual(const xcb_screen_t& screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen.root_visual) {
        // Leaves the inner loop only; the remaining depths are still searched before the throw.
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) break;
        return *v.data;
      }
  throw std::runtime_error("the root visual is not TrueColor");
}

}  // namespace

struct PatternWindow::Impl {
  Display display;
  xcb_window_t window = 0;
  // Placeholder masks until the constructor has read the visual; a zero mask would give no valid
  // shift or divisor.
  Channel red{1}, green{1}, blue{1};
  unsigned variant = 0;
  std::uint16_t width = 0, height = 0;

  // The channels' levels at (x, y): every level of a channel of up to 10 bits appears.
  std::uint32_t red_at(std::uint32_t x, std::uint32_t y) const { return red.level(x * 3 + y + variant * 37); }
  // Levels wrap at the channel's top: with 8 bits, y = 100 and variant 2 give 522 & 255 = 10.
  // Another variant shifts all three channels, so a redrawn or second window can be told apart.
  std::uint32_t green_at(std::uint32_t, std::uint32_t y) const { return green.level(y * 5 + variant * 11); }
  std::uint32_t blue_at(std::uint32_t x, std::uint32_t y) const { return blue.level((x ^ y) + variant * 5); }
};

// Coordinates are relative to the window, not the screen, and are not checked against its size.
// Uses the same level functions as redraw, so a change to the pattern reaches both.
Rgb PatternWindow::expected(std::uint32_t x, std::uint32_t y) const {
  const Impl& i = *impl_;
  return {i.red.to_8bit(i.red_at(x, y)), i.green.to_8bit(i.green_at(x, y)), i.blue.to_8bit(i.blue_at(x, y))};
}

PatternWindow::PatternWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                             unsigned variant)
    : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  xcb_connection_t* c = i.display.c;
  const xcb_screen_t& screen = *i.display.screen;
  const xcb_visualtype_t& visual = root_visual(screen);
  i.red = Channel(visual.red_mask);
  i.green = Channel(visual.green_mask);
  i.blue = Channel(visual.blue_mask);
  i.variant = variant;
  i.width = width;
  i.height = height;

  i.window = xcb_generate_id(c);
  // The values must follow the order of the mask bits, lowest first: background,
  // override-redirect, events. Override-redirect keeps a window manager from moving or resizing
  // the window.
  const std::uint32_t values[] = {screen.black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, i.window, screen.root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, i.window);
  // xcb only queues requests; without the flush the wait below might never see an Expose event.
  xcb_flush(c);
  // Drawn once the window is shown.
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    // The top bit marks events sent by another client, so it is masked off before comparing.
    const bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE;
    std::free(event);
    if (exposed) break;
  }
  redraw();
}

void PatternWindow::redraw() {
  Impl& i = *impl_;
  xcb_connection_t* c = i.display.c;
  const xcb_screen_t& screen = *i.display.screen;
  const xcb_setup_t* setup = xcb_get_setup(c);
  unsigned bits_per_pixel = 0, pad = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
    if (f.data->depth == screen.root_depth) bits_per_pixel = f.data->bits_per_pixel, pad = f.data->scanline_pad;
  // Also catches a depth for which no format was found, where bits_per_pixel is still 0.
  if (bits_per_pixel % 8 != 0 || bits_per_pixel == 0) throw std::runtime_error("no byte-sized pixels at this depth");
  const bool lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const std::size_t bytes = bits_per_pixel / 8;
  // Rows are padded up to the scanline unit: 5 pixels of 24 bits with a 32-bit pad take 120 bits,
  // rounded to 128, so 16 bytes.
  const std::size_t stride = (std::size_t{i.width} * bits_per_pixel + pad - 1) / pad * pad / 8;

  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, i.window, 0, nullptr);
  // Pixels in the server's own format for its depth, 64 rows per request.
  for (std::uint16_t row = 0; row < i.height; row += 64) {
    // The last strip may be shorter: a height of 150 is sent as 64, 64 and 22 rows, which keeps
    // each request small.
    const std::uint16_t rows = std::min<std::uint16_t>(64, static_cast<std::uint16_t>(i.height - row));
    std::vector<std::uint8_t> data(stride * rows);
    for (std::uint32_t yy = 0; yy < rows; ++yy) {
      for (std::uint32_t xx = 0; xx < i.width; ++xx) {
        const std::uint32_t at = row + yy;
        const std::uint32_t value = i.red_at(xx, at) << i.red.shift | i.green_at(xx, at) << i.green.shift |
                                    i.blue_at(xx, at) << i.blue.shift;
        std::uint8_t* d = &data[yy * stride + xx * bytes];
        // Writes the pixel byte by byte in the server's order, whatever the host's: 0x112233 in 32
        // bits becomes 33 22 11 00 for LSB first and 00 11 22 33 otherwise.
        for (std::size_t b = 0; b < bytes; ++b)
          d[lsb_first ? b : bytes - 1 - b] = static_cast<std::uint8_t>(value >> (8 * b));
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, i.window, gc, i.width, rows, 0, static_cast<std::int16_t>(row), 0,
                  screen.root_depth, static_cast<std::uint32_t>(data.size()), data.data());
  }
  xcb_free_gc(c, gc);
  // Makes sure the pixels are drawn before a capture on another connection can follow.
  i.display.sync();
}

PatternWindow::~PatternWindow() { xcb_destroy_window(impl_->display.c, impl_->window); }

// While held, the server handles requests from this connection only. A round trip on another one,
// such as PatternWindow::redraw makes, blocks until release, so doing that on the releasing thread
// would hang.
struct ServerGrab::Impl {
  Display display;
  bool held = false;
};

ServerGrab::ServerGrab() : impl_(std::make_unique<Impl>()) {
  xcb_grab_server(impl_->display.c);
  impl_->display.sync();
  impl_->held = true;
}

ServerGrab::~ServerGrab() { release(); }

void ServerGrab::release() {
  // Makes a second call harmless, as when the destructor follows an explicit release.
  if (!impl_->held) return;
  xcb_ungrab_server(impl_->display.c);
  impl_->display.sync();
  impl_->held = false;
}

std::vector<std::pair<long, std::size_t>> own_shm_segments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the header
  std::vector<std::pair<long, std::size_t>> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, cpid = 0;
    unsigned perms = 0;
    std::size_t size = 0;
    // Only the leading columns are read, and the creator's pid picks the segments. Permissions are
    // printed in octal but read as plain digits, which does not matter as they go unused.
    fields >> key >> id >> perms >> size >> cpid;
    if (cpid == ::getpid()) out.emplace_back(id, size);
  }
  return out;
}

// Finds or creates a mode of the wanted size, then switches the first CRTC off, resizes the screen
// and switches the CRTC on again. A failure throws and leaves the steps already taken in place.
void set_screen_size(std::uint16_t width, std::uint16_t height) {
  Display display;
  xcb_connection_t* c = display.c;
  const xcb_window_t root = display.screen->root;
  const auto fail = [](const std::string& what) { throw std::runtime_error("set_screen_size: " + what); };
  Freed version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version) fail("no RandR");
  const auto resources = [&] {
    auto* r = xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr);
    if (!r || r->num_crtcs < 1 || r->num_outputs < 1) fail("no CRTC or output");
    return r;
  };
  xcb_randr_crtc_t crtc = 0;
  xcb_randr_output_t output = 0;
  xcb_randr_mode_t mode = 0;
  {
    Freed r(resources());
    crtc = xcb_randr_get_screen_resources_crtcs(r.p)[0];
    output = xcb_randr_get_screen_resources_outputs(r.p)[0];
    const auto* modes = xcb_randr_get_screen_resources_modes(r.p);
    for (int m = 0; m < r->num_modes; ++m)
      if (modes[m].width == width && modes[m].height == height) mode = modes[m].id;
  }
  if (mode == 0) {
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    // The timings stay zero; only the size and name are filled in.
    xcb_randr_mode_info_t info{};
    info.width = width;
    info.height = height;
    info.name_len = static_cast<std::uint16_t>(name.size());
    Freed made(xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, root, info, static_cast<std::uint32_t>(name.size()), name.c_str()), nullptr));
    if (!made) fail("cannot create mode " + name);
    mode = made->mode;
  }
  // The output may already offer the mode; adding it twice is harmless.
  std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode)));
  const auto set_crtc = [&](xcb_randr_mode_t m) {
    // Fetched afresh for each call, because the server refuses a configuration timestamp older
    // than its latest change. Mode 0 disables the CRTC and must come with no outputs.
    Freed r(resources());
    Freed reply(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, r->config_timestamp, 0, 0, m,
                                  XCB_RANDR_ROTATION_ROTATE_0, m ? 1 : 0, m ? &output : nullptr),
        nullptr));
    if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) fail("CRTC refused the mode");
  };
  // Off first: a screen smaller than the CRTC's mode is refused.
  set_crtc(0);
  // 25.4 mm per 96 pixels in whole numbers: 1920 px gives 1920 * 254 / 960 = 508 mm.
  const auto mm = [](std::uint16_t px) { return static_cast<std::uint32_t>(px * 254 / 960); };  // 96 dpi
  if (auto* error = xcb_request_check(c, xcb_randr_set_screen_size_checked(c, root, width, height, mm(width),
                                                                           mm(height)))) {
    std::free(error);
    fail("screen size refused");
  }
  // Only now does the screen have room for the new mode.
  set_crtc(mode);
  display.sync();
}

}  // namespace kw::test
