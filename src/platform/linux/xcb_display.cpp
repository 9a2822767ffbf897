#include "platform/linux/xcb_display.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace kw::platform::xcb {

namespace {

// Replies and errors are malloc'ed by XCB.
template <class T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Owned<T> own(T* p) {
  return Owned<T>(p, &std::free);
}

class Connection {
 public:
  Connection() : c_(xcb_connect(nullptr, &screen_number_)) {}
  ~Connection() { xcb_disconnect(c_); }  // also for a connection that failed
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* get() const { return c_; }

  const xcb_screen_t* screen() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it))
      if (i == screen_number_) return it.data;
    return nullptr;
  }

  bool has_extension(xcb_extension_t* ext) const {
    const auto* data = xcb_get_extension_data(c_, ext);
    return data != nullptr && data->present;
  }

 private:
  int screen_number_ = 0;
  xcb_connection_t* c_;
};

std::string error_name(std::uint8_t code) {
  static constexpr std::string_view names[] = {
      "",          "BadRequest", "BadValue",    "BadWindow", "BadPixmap",   "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColormap", "BadGC",    "BadIDChoice", "BadName",   "BadLength",   "BadImplementation"};
  if (code > 0 && code < std::size(names)) return std::string(names[code]);
  return "X error " + std::to_string(code);
}

std::string failure(std::string_view what) { return "GetImage failed: " + std::string(what); }

std::string_view class_name(std::uint8_t c) {
  switch (c) {
    case XCB_VISUAL_CLASS_STATIC_GRAY: return "StaticGray";
    case XCB_VISUAL_CLASS_GRAY_SCALE: return "GrayScale";
    case XCB_VISUAL_CLASS_STATIC_COLOR: return "StaticColor";
    case XCB_VISUAL_CLASS_PSEUDO_COLOR: return "PseudoColor";
    case XCB_VISUAL_CLASS_TRUE_COLOR: return "TrueColor";
    case XCB_VISUAL_CLASS_DIRECT_COLOR: return "DirectColor";
    default: return "unknown";
  }
}

// How the root window's pixels sit in a ZPixmap image.
struct Layout {
  std::size_t stride = 0;  // bytes per row
  int red_shift = 0, green_shift = 0, blue_shift = 0;
  bool lsb_first = true;
};

const xcb_visualtype_t* root_visual(const xcb_screen_t& screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen.root_visual) return v.data;
  return nullptr;
}

bool is_byte_mask(std::uint32_t mask) { return std::popcount(mask) == 8 && (mask >> std::countr_zero(mask)) == 0xff; }

// 24- or 32-bit TrueColor with 8 bits per channel in 32-bit pixels; anything else is refused.
std::expected<Layout, std::string> layout_of(const Connection& conn, const xcb_screen_t& screen, std::uint32_t width) {
  const auto* visual = root_visual(screen);
  const unsigned depth = screen.root_depth;
  const std::uint8_t cls = visual ? visual->_class : 0xff;
  if (!visual || cls != XCB_VISUAL_CLASS_TRUE_COLOR || (depth != 24 && depth != 32) ||
      !is_byte_mask(visual->red_mask) || !is_byte_mask(visual->green_mask) || !is_byte_mask(visual->blue_mask)) {
    return std::unexpected("unsupported visual: " + std::to_string(depth) + "-bit " + std::string(class_name(cls)) +
                           " (24- or 32-bit TrueColor needed)");
  }
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth != depth) continue;
    if (f.data->bits_per_pixel != 32) break;
    const std::size_t pad = f.data->scanline_pad;
    Layout layout;
    layout.stride = (static_cast<std::size_t>(width) * 32 + pad - 1) / pad * pad / 8;
    layout.red_shift = std::countr_zero(visual->red_mask);
    layout.green_shift = std::countr_zero(visual->green_mask);
    layout.blue_shift = std::countr_zero(visual->blue_mask);
    layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    return layout;
  }
  return std::unexpected("unsupported visual: " + std::to_string(depth) + "-bit pixels not stored in 32 bits");
}

RgbPixels to_rgb(const std::uint8_t* data, std::uint32_t width, std::uint32_t height, const Layout& layout) {
  RgbPixels out{width, height, {}};
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* dst = out.rgb.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = data + y * layout.stride;
    for (std::uint32_t x = 0; x < width; ++x, p += 4) {
      const std::uint32_t v = layout.lsb_first
                                  ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                        std::uint32_t{p[3]} << 24
                                  : std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
                                        std::uint32_t{p[0]} << 24;
      *dst++ = static_cast<std::uint8_t>(v >> layout.red_shift);
      *dst++ = static_cast<std::uint8_t>(v >> layout.green_shift);
      *dst++ = static_cast<std::uint8_t>(v >> layout.blue_shift);
    }
  }
  return out;
}

struct Area {
  std::int16_t x, y;
  std::uint16_t width, height;
};

// A shared-memory segment attached here and by the server; removed from the system as
// soon as both are attached, so that it cannot outlive this process.
class SharedSegment {
 public:
  SharedSegment(const Connection& conn, std::size_t size) : conn_(conn) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    addr_ = static_cast<std::uint8_t*>(addr);
    seg_ = xcb_generate_id(conn.get());
    auto error = own(xcb_request_check(conn.get(), xcb_shm_attach_checked(conn.get(), seg_, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
    attached_ = !error && conn.ok();
  }
  ~SharedSegment() {
    if (attached_) {
      xcb_shm_detach(conn_.get(), seg_);
      xcb_flush(conn_.get());
    }
    if (addr_) shmdt(addr_);
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  bool attached() const { return attached_; }
  xcb_shm_seg_t id() const { return seg_; }
  const std::uint8_t* data() const { return addr_; }

 private:
  const Connection& conn_;
  std::uint8_t* addr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  bool attached_ = false;
};

// None when the server has no shared memory for us or refuses this request.
std::optional<RgbPixels> grab_shared(const Connection& conn, const xcb_screen_t& screen, const Area& area,
                                     const Layout& layout) {
  if (!conn.has_extension(&xcb_shm_id)) return std::nullopt;
  SharedSegment segment(conn, layout.stride * area.height);
  if (!segment.attached()) return std::nullopt;
  xcb_generic_error_t* raw_error = nullptr;
  auto reply = own(xcb_shm_get_image_reply(
      conn.get(),
      xcb_shm_get_image(conn.get(), screen.root, area.x, area.y, area.width, area.height, ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment.id(), 0),
      &raw_error));
  auto error = own(raw_error);
  if (!reply || error) return std::nullopt;
  return to_rgb(segment.data(), area.width, area.height, layout);
}

std::expected<RgbPixels, std::string> grab_plain(const Connection& conn, const xcb_screen_t& screen, const Area& area,
                                                 const Layout& layout) {
  xcb_generic_error_t* raw_error = nullptr;
  auto reply = own(xcb_get_image_reply(conn.get(),
                                       xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, area.x,
                                                     area.y, area.width, area.height, ~0u),
                                       &raw_error));
  auto error = own(raw_error);
  if (error) return std::unexpected(failure(error_name(error->error_code)));
  if (!reply) return std::unexpected(failure("the connection to the X server broke"));
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  if (length < layout.stride * area.height) return std::unexpected(failure("short reply"));
  return to_rgb(xcb_get_image_data(reply.get()), area.width, area.height, layout);
}

template <class T, class V>
bool fits(V v) {
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

}  // namespace

std::vector<MonitorRect> XcbDisplaySource::monitors() {
  Connection conn;
  if (!conn.ok()) return {};
  const xcb_screen_t* screen = conn.screen();
  if (!screen) return {};
  std::vector<MonitorRect> list;
  if (conn.has_extension(&xcb_randr_id)) {
    auto version = own(xcb_randr_query_version_reply(conn.get(), xcb_randr_query_version(conn.get(), 1, 5), nullptr));
    // Monitors came with RandR 1.5.
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      auto reply = own(xcb_randr_get_monitors_reply(conn.get(), xcb_randr_get_monitors(conn.get(), screen->root, 1),
                                                    nullptr));
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          const auto* m = it.data;
          list.push_back({m->x, m->y, m->x + m->width, m->y + m->height, m->primary != 0});
        }
      }
    }
  }
  // Without RandR monitors the screen itself is the one display.
  if (list.empty()) list.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels, true});
  return list;
}

std::expected<RgbPixels, std::string> XcbDisplaySource::grab(const MonitorRect& rect) {
  Connection conn;
  if (!conn.ok()) return std::unexpected("cannot open display");
  const xcb_screen_t* screen = conn.screen();
  if (!screen) return std::unexpected("cannot open display");
  if (!fits<std::int16_t>(rect.left) || !fits<std::int16_t>(rect.top) || !fits<std::uint16_t>(rect.width()) ||
      !fits<std::uint16_t>(rect.height()) || rect.width() < 1 || rect.height() < 1) {
    return std::unexpected(failure("the area lies outside the X coordinate range"));
  }
  const Area area{static_cast<std::int16_t>(rect.left), static_cast<std::int16_t>(rect.top),
                  static_cast<std::uint16_t>(rect.width()), static_cast<std::uint16_t>(rect.height())};
  auto layout = layout_of(conn, *screen, area.width);
  if (!layout) return std::unexpected(layout.error());
  if (options_.use_shm) {
    if (auto pixels = grab_shared(conn, *screen, area, *layout)) {
      last_path_ = GrabPath::shm;
      return std::move(*pixels);
    }
  }
  auto pixels = grab_plain(conn, *screen, area, *layout);
  if (pixels) last_path_ = GrabPath::plain;
  return pixels;
}

}  // namespace kw::platform::xcb
