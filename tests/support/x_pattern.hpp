#pragma once
// A small X client for desktop tests: an override-redirect window (no window manager moves
// or decorates it) showing a known pattern of pixels.
#include <cstdint>
#include <memory>
#include <string>

namespace kw::test {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

class PatternWindow {
 public:
  // Maps the window at (x, y) and draws the pattern; throws when no display can be opened.
  PatternWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height);
  ~PatternWindow();
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

  // The colour at (x, y) of the window.
  static Rgb pixel(std::uint32_t x, std::uint32_t y);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kw::test
