#include "support/x_pattern.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kw::test {

struct PatternWindow::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
};

Rgb PatternWindow::pixel(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>(x ^ y)};
}

PatternWindow::PatternWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height)
    : impl_(std::make_unique<Impl>()) {
  int screen_number = 0;
  impl_->c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(impl_->c)) {
    xcb_disconnect(impl_->c);
    throw std::runtime_error("cannot open display");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(impl_->c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  impl_->window = xcb_generate_id(impl_->c);
  const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(impl_->c, XCB_COPY_FROM_PARENT, impl_->window, screen->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(impl_->c, impl_->window);
  xcb_flush(impl_->c);
  // Drawn once the window is shown.
  while (xcb_generic_event_t* event = xcb_wait_for_event(impl_->c)) {
    const bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE;
    std::free(event);
    if (exposed) break;
  }
  const xcb_gcontext_t gc = xcb_generate_id(impl_->c);
  xcb_create_gc(impl_->c, gc, impl_->window, 0, nullptr);
  // 32-bit pixels, blue in the lowest byte: the layout of a 24-bit TrueColor server.
  for (std::uint16_t row = 0; row < height; row += 64) {
    const std::uint16_t rows = std::min<std::uint16_t>(64, static_cast<std::uint16_t>(height - row));
    std::vector<std::uint8_t> data(std::size_t{width} * rows * 4);
    for (std::uint32_t yy = 0; yy < rows; ++yy) {
      for (std::uint32_t xx = 0; xx < width; ++xx) {
        const Rgb p = pixel(xx, row + yy);
        std::uint8_t* d = &data[(std::size_t{yy} * width + xx) * 4];
        d[0] = p.b;
        d[1] = p.g;
        d[2] = p.r;
        d[3] = 0;
      }
    }
    xcb_put_image(impl_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->window, gc, width, rows, 0,
                  static_cast<std::int16_t>(row), 0, screen->root_depth, static_cast<std::uint32_t>(data.size()),
                  data.data());
  }
  xcb_free_gc(impl_->c, gc);
  // A round trip: everything above has been done by the server.
  std::free(xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr));
}

PatternWindow::~PatternWindow() {
  xcb_destroy_window(impl_->c, impl_->window);
  xcb_disconnect(impl_->c);
}

}  // namespace kw::test
