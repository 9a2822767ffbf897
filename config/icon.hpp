#pragma once
// The windows' default icon: 32 × 32 pixels of 8-bit RGBA, rows from top to bottom.
#include <array>
#include <cstdint>

namespace kw::config {

inline constexpr int icon_size = 32;
using IconPixels = std::array<std::uint8_t, icon_size * icon_size * 4>;

namespace detail {

// A teal disc with a light ring, drawn at compile time.
consteval IconPixels draw_icon() {
  IconPixels px{};
  for (int y = 0; y < icon_size; ++y) {
    for (int x = 0; x < icon_size; ++x) {
      const int dx = 2 * x - 31, dy = 2 * y - 31;  // doubled coordinates around the centre
      const int d2 = dx * dx + dy * dy;
      const std::size_t i = static_cast<std::size_t>((y * icon_size + x) * 4);
      if (d2 > 30 * 30) continue;  // transparent outside the disc
      const bool ring = d2 > 24 * 24;
      px[i + 0] = ring ? 0xE6 : 0x14;
      px[i + 1] = ring ? 0xF4 : 0x8F;
      px[i + 2] = ring ? 0xF1 : 0x88;
      px[i + 3] = 0xFF;
    }
  }
  return px;
}

}  // namespace detail

inline constexpr IconPixels default_icon = detail::draw_icon();

}  // namespace kw::config
