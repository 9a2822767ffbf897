#pragma once
// Window geometry in physical pixels. Positions are signed 32-bit, sizes unsigned 32-bit;
// placement arithmetic wraps around like the platform's own 32-bit arithmetic, computed
// through unsigned values because signed overflow is undefined in C++.
#include <cstdint>
#include <string>

namespace kw::shell {

struct Position {
  std::int32_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Position position;
  Size size;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Rect bounds;
  Rect work_area;  // the bounds less panels and docks; the bounds where unknown
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// 32-bit signed arithmetic that wraps on overflow.
constexpr std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return wrap(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return wrap(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// A width or height as it enters a signed sum.
constexpr std::int32_t as_signed(std::uint32_t v) { return wrap(v); }

}  // namespace kw::shell
