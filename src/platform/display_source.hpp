#pragma once
// The displays of this machine and their pixels. Subsystem code sees only this interface;
// linux/ implements it over XCB and fake/ holds a scripted double. Each call answers for the
// displays as they are now; a source may keep what makes the next call fast (a connection, a
// pixel buffer), and every call is safe from any thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kw::platform {

// One monitor, in virtual-screen pixels; `right` and `bottom` are exclusive.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool primary = false;

  std::int64_t width() const { return std::int64_t{right} - left; }
  std::int64_t height() const { return std::int64_t{bottom} - top; }
  bool operator==(const MonitorRect&) const = default;
};

// 8-bit RGB, rows top to bottom, 3 × width bytes each.
struct RgbPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // The monitors in the system's order, as they are now; empty when there are none or the
  // display system cannot be reached.
  virtual std::vector<MonitorRect> monitors() = 0;
  // The pixels of `area` (width and height at least 1), or an error text.
  virtual std::expected<RgbPixels, std::string> grab(const MonitorRect& area) = 0;
};

}  // namespace kw::platform
