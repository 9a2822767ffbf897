#pragma once
// Displays over XCB: RandR monitors, pixels by MIT-SHM GetImage where the server offers and
// accepts it, plain GetImage otherwise. XCB reports X errors as values; with Xlib's default
// handler a BadMatch would end the process.
//
// A grab of a large screen is fast only when its shared-memory segment already exists (the
// server and we fault in a fresh one page by page), so the source keeps one connection and one
// segment between calls. The first grab of an area takes plain GetImage while a segment for it
// is made on a thread of the source's own; later grabs use it. The segment is released when
// the screen changes (RandR reports a new size or a new CRTC or output setting), when a larger
// area needs a larger one, when the connection breaks, and with the source; the system removes
// it when the process ends.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/display_source.hpp"

namespace kw::platform::xcb {

struct XcbOptions {
  bool use_shm = true;  // false: always plain GetImage
};

enum class GrabPath { none, shm, plain };

// How a ZPixmap image of a TrueColor visual stores its pixels.
struct PixelFormat {
  unsigned bits_per_pixel = 32;  // 8, 16, 24 or 32
  unsigned scanline_pad = 32;    // rows are padded to a multiple of this many bits
  bool lsb_first = true;         // the server's image byte order
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};

// Reads any such image into 8-bit RGB: each channel by its mask, scaled from its own depth
// (5, 6, 8, 10 bits …) to 8 bits with rounding to the nearest level.
class PixelReader {
 public:
  // An error text for pixel sizes or masks that no TrueColor visual has.
  static std::expected<PixelReader, std::string> make(const PixelFormat& format);

  std::size_t stride(std::uint32_t width) const;  // bytes per row
  RgbPixels read(const std::uint8_t* data, std::uint32_t width, std::uint32_t height) const;

 private:
  struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::vector<std::uint8_t> to_8bit;  // by level
  };
  explicit PixelReader(const PixelFormat& format);
  template <unsigned Bytes, bool LsbFirst>
  void read_by_masks(const std::uint8_t* data, RgbPixels& out) const;
  void read_bytes(const std::uint8_t* data, RgbPixels& out) const;

  PixelFormat format_;
  std::array<Channel, 3> channels_;
};

class XcbDisplaySource : public DisplaySource {
 public:
  explicit XcbDisplaySource(XcbOptions options = {});
  ~XcbDisplaySource() override;
  XcbDisplaySource(const XcbDisplaySource&) = delete;
  XcbDisplaySource& operator=(const XcbDisplaySource&) = delete;

  std::vector<MonitorRect> monitors() override;
  std::expected<RgbPixels, std::string> grab(const MonitorRect& area) override;

  // How the last successful grab read its pixels.
  GrabPath last_path() const { return last_path_.load(); }

 private:
  struct Link;
  class Segment;
  struct Area {
    std::int16_t x, y;
    std::uint16_t width, height;
  };

  // The kept connection, opened again when it broke; null when the display cannot be reached.
  std::shared_ptr<Link> link();
  // Starts making a segment for `area`, unless one is being made; grab lock held.
  void prepare_segment(const std::shared_ptr<Link>& link, const Area& area);

  XcbOptions options_;
  std::mutex link_mutex_;  // held only to read or replace `link_`
  std::shared_ptr<Link> link_;
  // One grab at a time: grabs share the segment. Blocking-pool threads of a queue capture and a
  // solve capture may grab at once; the second waits a few milliseconds. Guards the members
  // below it.
  std::mutex grab_mutex_;
  std::unique_ptr<Segment> segment_;  // ready for grabs
  std::uint64_t generation_ = 0;      // counts the screen changes seen
  bool preparing_ = false;
  std::atomic<GrabPath> last_path_{GrabPath::none};
  std::jthread preparer_;  // last: joined before the members it uses go
};

}  // namespace kw::platform::xcb
