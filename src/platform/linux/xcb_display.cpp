#include "platform/linux/xcb_display.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/log.hpp"
#include "base/shared_library.hpp"

namespace kw::platform::xcb {

namespace {

// Replies and errors are malloc'ed by XCB.
template <class T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Owned<T> own(T* p) {
  return Owned<T>(p, &std::free);
}

// XCB's RandR library, opened with the first display connection rather than with the program.
#define KW_RANDR_SYMBOLS(X) \
  X(xcb_randr_get_monitors) \
  X(xcb_randr_get_monitors_monitors_iterator) \
  X(xcb_randr_get_monitors_reply) \
  X(xcb_randr_id) \
  X(xcb_randr_monitor_info_next) \
  X(xcb_randr_query_version) \
  X(xcb_randr_query_version_reply) \
  X(xcb_randr_select_input)

struct Randr {
  KW_RANDR_SYMBOLS(KW_LIBRARY_POINTER)
};

void bind_all(base::SharedLibrary& library, Randr& table) { KW_RANDR_SYMBOLS(KW_LIBRARY_BIND) }

// The library, or null without it: the screen then stands for the one display.
const Randr* randr_library() {
  static const Randr* const table = [] {
    auto opened = base::library_table("libxcb-randr.so.0", bind_all);
    if (!opened) log("[display] {}; the screen stands for every monitor", opened.error());
    return opened.value_or(nullptr);
  }();
  return table;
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

  const xcb_query_extension_reply_t* extension(xcb_extension_t* ext) const {
    const auto* data = xcb_get_extension_data(c_, ext);
    return data != nullptr && data->present ? data : nullptr;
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

const xcb_visualtype_t* root_visual(const xcb_screen_t& screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen.root_visual) return v.data;
  return nullptr;
}

// The root window's pixels, as this server stores them; TrueColor only.
std::expected<PixelReader, std::string> reader_for(const Connection& conn, const xcb_screen_t& screen) {
  const auto* visual = root_visual(screen);
  const unsigned depth = screen.root_depth;
  const std::uint8_t cls = visual ? visual->_class : 0xff;
  if (cls != XCB_VISUAL_CLASS_TRUE_COLOR)
    return std::unexpected(fmt::format("unsupported visual: {}-bit {} (TrueColor needed)", depth, class_name(cls)));
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth != depth) continue;
    return PixelReader::make({.bits_per_pixel = f.data->bits_per_pixel,
                              .scanline_pad = f.data->scanline_pad,
                              .lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST,
                              .red_mask = visual->red_mask,
                              .green_mask = visual->green_mask,
                              .blue_mask = visual->blue_mask});
  }
  return std::unexpected(fmt::format("unsupported visual: no pixmap format for depth {}", depth));
}

bool contiguous(std::uint32_t mask) {
  const std::uint32_t bits = mask >> std::countr_zero(mask);
  return (bits & (bits + 1)) == 0;
}

template <unsigned Bytes, bool LsbFirst>
std::uint32_t load(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < Bytes; ++i) v |= std::uint32_t{p[LsbFirst ? i : Bytes - 1 - i]} << (8 * i);
  return v;
}

// Where red, green and blue sit in a 32-bit pixel of byte-sized channels.
struct ByteOffsets {
  int r, g, b;
};
template <int R, int G, int B>
struct FixedOffsets {
  static constexpr int r = R, g = G, b = B;
};

// The first pixels of a row, four at a time by one byte shuffle, as far as 16-byte stores stay
// within the row's `width` × 3 bytes; returns how many it did. Without SSSE3, none.
#if defined(__x86_64__)
[[gnu::target("ssse3")]] std::uint32_t shuffle_row(const std::uint8_t* p, std::uint8_t* dst, std::uint32_t width,
                                                   const ByteOffsets& o) {
  std::int8_t order[16];
  for (int i = 0; i < 4; ++i) {
    order[3 * i] = static_cast<std::int8_t>(4 * i + o.r);
    order[3 * i + 1] = static_cast<std::int8_t>(4 * i + o.g);
    order[3 * i + 2] = static_cast<std::int8_t>(4 * i + o.b);
  }
  std::fill_n(order + 12, 4, std::int8_t{-1});  // zeros, overwritten by the next four pixels
  const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order));
  std::uint32_t x = 0;
  for (; x + 6 <= width; x += 4, p += 16, dst += 12) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(pixels, shuffle));
  }
  return x;
}
bool has_ssse3() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return has;
}
#else
std::uint32_t shuffle_row(const std::uint8_t*, std::uint8_t*, std::uint32_t, const ByteOffsets&) { return 0; }
bool has_ssse3() { return false; }
#endif

// Sizes and tables are read into locals first: stores through a byte pointer may alias
// anything, and would otherwise reload them for every pixel.
template <class Offsets>
void copy_bytes(const std::uint8_t* data, std::size_t stride, RgbPixels& out, const Offsets& o) {
  std::uint8_t* dst = out.rgb.data();
  const std::uint32_t width = out.width, height = out.height;
  const int r = o.r, g = o.g, b = o.b;
  const bool shuffle = has_ssse3();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = data + y * stride;
    std::uint32_t x = shuffle ? shuffle_row(p, dst, width, {r, g, b}) : 0;
    p += std::size_t{x} * 4;
    dst += std::size_t{x} * 3;
    for (; x < width; ++x, p += 4, dst += 3) {
      dst[0] = p[r];
      dst[1] = p[g];
      dst[2] = p[b];
    }
  }
}

template <class T, class V>
bool fits(V v) {
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

}  // namespace

std::expected<PixelReader, std::string> PixelReader::make(const PixelFormat& f) {
  const auto refused = [&] {
    return std::unexpected(fmt::format("unsupported visual: channel masks {:#x} {:#x} {:#x} in {}-bit pixels",
                                       f.red_mask, f.green_mask, f.blue_mask, f.bits_per_pixel));
  };
  const unsigned bpp = f.bits_per_pixel;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return refused();
  if (f.scanline_pad < 8 || f.scanline_pad % 8 != 0) return refused();
  const std::uint64_t pixel_mask = (std::uint64_t{1} << bpp) - 1;
  for (const std::uint32_t mask : {f.red_mask, f.green_mask, f.blue_mask}) {
    // 16 bits at most: the levels of a channel become a table.
    if (mask == 0 || !contiguous(mask) || std::popcount(mask) > 16 || mask > pixel_mask) return refused();
  }
  if ((f.red_mask & f.green_mask) != 0 || (f.red_mask & f.blue_mask) != 0 || (f.green_mask & f.blue_mask) != 0)
    return refused();
  return PixelReader(f);
}

PixelReader::PixelReader(const PixelFormat& format) : format_(format) {
  const std::uint32_t masks[] = {format.red_mask, format.green_mask, format.blue_mask};
  for (std::size_t i = 0; i < 3; ++i) {
    Channel& c = channels_[i];
    c.mask = masks[i];
    c.shift = std::countr_zero(c.mask);
    const std::uint32_t top = c.mask >> c.shift;  // the brightest level
    c.to_8bit.resize(top + 1);
    for (std::uint32_t level = 0; level <= top; ++level)
      c.to_8bit[level] = static_cast<std::uint8_t>((std::uint64_t{level} * 255 + top / 2) / top);
  }
}

std::size_t PixelReader::stride(std::uint32_t width) const {
  const std::size_t pad = format_.scanline_pad;
  return (std::size_t{width} * format_.bits_per_pixel + pad - 1) / pad * pad / 8;
}

template <unsigned Bytes, bool LsbFirst>
void PixelReader::read_by_masks(const std::uint8_t* data, RgbPixels& out) const {
  struct Table {
    std::uint32_t mask;
    int shift;
    const std::uint8_t* to_8bit;
  };
  const auto table = [](const Channel& c) { return Table{c.mask, c.shift, c.to_8bit.data()}; };
  const Table r = table(channels_[0]), g = table(channels_[1]), b = table(channels_[2]);
  const std::size_t row_bytes = stride(out.width);
  const std::uint32_t width = out.width, height = out.height;
  std::uint8_t* dst = out.rgb.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = data + y * row_bytes;
    for (std::uint32_t x = 0; x < width; ++x, p += Bytes, dst += 3) {
      const std::uint32_t v = load<Bytes, LsbFirst>(p);
      dst[0] = r.to_8bit[(v & r.mask) >> r.shift];
      dst[1] = g.to_8bit[(v & g.mask) >> g.shift];
      dst[2] = b.to_8bit[(v & b.mask) >> b.shift];
    }
  }
}

// 8-bit channels in 32-bit pixels, the common case: a byte copy, without tables.
void PixelReader::read_bytes(const std::uint8_t* data, RgbPixels& out) const {
  const auto offset = [&](const Channel& c) { return format_.lsb_first ? c.shift / 8 : 3 - c.shift / 8; };
  const ByteOffsets o{offset(channels_[0]), offset(channels_[1]), offset(channels_[2])};
  if (o.r == 2 && o.g == 1 && o.b == 0)
    copy_bytes(data, stride(out.width), out, FixedOffsets<2, 1, 0>{});
  else
    copy_bytes(data, stride(out.width), out, o);
}

RgbPixels PixelReader::read(const std::uint8_t* data, std::uint32_t width, std::uint32_t height) const {
  RgbPixels out{width, height, {}};
  out.rgb.resize(std::size_t{width} * height * 3);
  const bool byte_channels =
      format_.bits_per_pixel == 32 &&
      std::all_of(channels_.begin(), channels_.end(), [](const Channel& c) { return c.mask >> c.shift == 0xff && c.shift % 8 == 0; });
  if (byte_channels) {
    read_bytes(data, out);
    return out;
  }
  const bool lsb = format_.lsb_first;
  switch (format_.bits_per_pixel) {
    case 8: read_by_masks<1, true>(data, out); break;
    case 16: lsb ? read_by_masks<2, true>(data, out) : read_by_masks<2, false>(data, out); break;
    case 24: lsb ? read_by_masks<3, true>(data, out) : read_by_masks<3, false>(data, out); break;
    default: lsb ? read_by_masks<4, true>(data, out) : read_by_masks<4, false>(data, out); break;
  }
  return out;
}

// One connection and what this server is like, learnt once.
struct XcbDisplaySource::Link {
  Connection conn;
  xcb_window_t root = 0;
  std::expected<PixelReader, std::string> reader = std::unexpected(std::string("cannot open display"));
  const Randr* randr = nullptr;               // the RandR library, when the server has the extension
  bool randr_monitors = false;                // RandR 1.5, which has monitors
  std::optional<std::uint8_t> randr_events;  // RandR's first event code, when it reports screen changes
  bool shm = false;                           // the server has MIT-SHM
  bool shm_refused = false;                   // it would not attach our segment (a remote server); grab lock

  // Opens the connection; null when there is no display.
  static std::shared_ptr<Link> open() {
    auto link = std::make_shared<Link>();
    if (!link->conn.ok()) return nullptr;
    const xcb_screen_t* screen = link->conn.screen();
    if (!screen) return nullptr;
    link->root = screen->root;
    link->reader = reader_for(link->conn, *screen);
    xcb_connection_t* c = link->conn.get();
    const Randr* randr = randr_library();
    if (const auto* extension = randr ? link->conn.extension(randr->xcb_randr_id) : nullptr) {
      link->randr = randr;
      auto version = own(randr->xcb_randr_query_version_reply(c, randr->xcb_randr_query_version(c, 1, 5), nullptr));
      if (version) {
        const auto at_least = [&](unsigned minor) {
          return version->major_version > 1 || version->minor_version >= minor;
        };
        link->randr_monitors = at_least(5);
        std::uint16_t mask = XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE;
        if (at_least(2)) mask |= XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE;
        randr->xcb_randr_select_input(c, link->root, mask);
        link->randr_events = extension->first_event;
      }
    }
    link->shm = link->conn.extension(&xcb_shm_id) != nullptr;
    return link;
  }

  // Reads the events that have arrived; true when one says the screen changed.
  bool screen_changed() {
    bool changed = false;
    while (auto event = own(xcb_poll_for_event(conn.get()))) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (randr_events &&
          (type == *randr_events + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == *randr_events + XCB_RANDR_NOTIFY))
        changed = true;
    }
    return changed;
  }
};

// A shared-memory segment attached here and by the server; removed from the system as soon as
// both are attached, so that it cannot outlive this process.
class XcbDisplaySource::Segment {
 public:
  Segment(std::shared_ptr<Link> link, std::size_t size) : link_(std::move(link)), size_(size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    addr_ = static_cast<std::uint8_t*>(addr);
    xcb_connection_t* c = link_->conn.get();
    seg_ = xcb_generate_id(c);
    auto error = own(xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
    attached_ = !error && link_->conn.ok();
  }
  ~Segment() {
    if (attached_) {
      xcb_shm_detach(link_->conn.get(), seg_);
      xcb_flush(link_->conn.get());
    }
    if (addr_) shmdt(addr_);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  bool attached() const { return attached_; }
  // Made here, but the server would not attach it.
  bool refused() const { return addr_ != nullptr && !attached_; }
  bool on(const Link& link) const { return link_.get() == &link; }
  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return addr_; }

  // The server writes the pixels of `area` of the root window here; false on an X error.
  bool fill(const Area& area) {
    xcb_connection_t* c = link_->conn.get();
    xcb_generic_error_t* raw_error = nullptr;
    auto reply = own(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, link_->root, area.x, area.y, area.width, area.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          seg_, 0),
        &raw_error));
    auto error = own(raw_error);
    return reply && !error;
  }

 private:
  std::shared_ptr<Link> link_;
  std::size_t size_;
  std::uint8_t* addr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  bool attached_ = false;
};

XcbDisplaySource::XcbDisplaySource(XcbOptions options) : options_(options) {}
XcbDisplaySource::~XcbDisplaySource() = default;

std::shared_ptr<XcbDisplaySource::Link> XcbDisplaySource::link() {
  std::lock_guard lock(link_mutex_);
  if (!link_ || !link_->conn.ok()) link_ = Link::open();
  return link_;
}

std::vector<MonitorRect> XcbDisplaySource::monitors() {
  const auto link = this->link();
  if (!link) return {};
  xcb_connection_t* c = link->conn.get();
  std::vector<MonitorRect> list;
  if (link->randr_monitors) {
    const Randr& randr = *link->randr;
    auto reply = own(randr.xcb_randr_get_monitors_reply(c, randr.xcb_randr_get_monitors(c, link->root, 1), nullptr));
    if (reply) {
      for (auto it = randr.xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           randr.xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        list.push_back({m->x, m->y, m->x + m->width, m->y + m->height, m->primary != 0});
      }
    }
  }
  if (!list.empty()) return list;
  // Without RandR monitors the screen itself is the one display, at its size of now (the size
  // in the connection's set-up is that of when it was opened).
  auto root = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, link->root), nullptr));
  if (!root) return {};
  return {{0, 0, root->width, root->height, true}};
}

// The segment is made and faulted in on a thread of its own: the first grab into a fresh 4K
// segment costs the server and us a page fault per page, hundreds of milliseconds on a busy
// machine, while a plain GetImage costs tens. Grabs take the plain path until it is ready.
void XcbDisplaySource::prepare_segment(const std::shared_ptr<Link>& link, const Area& area) {
  if (preparing_) return;
  preparing_ = true;
  if (preparer_.joinable()) preparer_.join();  // done: `preparing_` was false
  preparer_ = std::jthread([this, link, area, generation = generation_] {
    auto fresh = std::make_unique<Segment>(link, link->reader->stride(area.width) * area.height);
    bool ready = fresh->attached();
    if (ready) {
      // Once by the server, then here: every page of both mappings exists.
      ready = fresh->fill(area);
      volatile std::uint8_t sink = 0;
      for (std::size_t at = 0; ready && at < fresh->size(); at += 4096) sink = sink + fresh->data()[at];
    }
    std::lock_guard lock(grab_mutex_);
    preparing_ = false;
    if (!ready) {
      link->shm_refused = fresh->refused();
      return;
    }
    // Kept unless the screen changed meanwhile.
    if (generation == generation_ && (!segment_ || segment_->size() < fresh->size())) segment_ = std::move(fresh);
  });
}

std::expected<RgbPixels, std::string> XcbDisplaySource::grab(const MonitorRect& rect) {
  std::lock_guard lock(grab_mutex_);
  const auto link = this->link();
  if (!link) return std::unexpected("cannot open display");
  if (!link->reader) return std::unexpected(link->reader.error());
  if (!fits<std::int16_t>(rect.left) || !fits<std::int16_t>(rect.top) || !fits<std::uint16_t>(rect.width()) ||
      !fits<std::uint16_t>(rect.height()) || rect.width() < 1 || rect.height() < 1) {
    return std::unexpected(failure("the area lies outside the X coordinate range"));
  }
  const Area area{static_cast<std::int16_t>(rect.left), static_cast<std::int16_t>(rect.top),
                  static_cast<std::uint16_t>(rect.width()), static_cast<std::uint16_t>(rect.height())};
  const PixelReader& reader = *link->reader;
  xcb_connection_t* c = link->conn.get();

  // A segment sized for the old screen, or made on a connection that broke, is let go.
  if (link->screen_changed() || (segment_ && !segment_->on(*link))) {
    segment_.reset();
    ++generation_;
  }
  const bool shm = options_.use_shm && link->shm && !link->shm_refused;
  const bool ready = shm && segment_ && segment_->size() >= reader.stride(area.width) * area.height;
  // On an error the plain request below tells what it is.
  if (ready && segment_->fill(area)) {
    last_path_ = GrabPath::shm;
    return reader.read(segment_->data(), area.width, area.height);
  }

  xcb_generic_error_t* raw_error = nullptr;
  auto reply = own(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, link->root, area.x, area.y, area.width, area.height, ~0u),
      &raw_error));
  auto error = own(raw_error);
  if (error) return std::unexpected(failure(error_name(error->error_code)));
  if (!reply) return std::unexpected(failure("the connection to the X server broke"));
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  if (length < reader.stride(area.width) * area.height) return std::unexpected(failure("short reply"));
  last_path_ = GrabPath::plain;
  RgbPixels pixels = reader.read(xcb_get_image_data(reply.get()), area.width, area.height);
  // The area is a real one: the next grab of it can be by shared memory.
  if (shm && !ready) prepare_segment(link, area);
  return pixels;
}

}  // namespace kw::platform::xcb
