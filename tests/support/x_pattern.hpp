#pragma once
// A small X client for desktop tests and benchmarks: an override-redirect window (no window
// manager moves or decorates it) showing a known pattern of pixels at the screen's own depth,
// changes of the screen's size as a user's display settings make them, and the shared-memory
// segments this process holds.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kw::test {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

class PatternWindow {
 public:
  // Maps the window at (x, y) and draws the pattern; throws when no display can be opened or
  // the root visual is not TrueColor. Windows of another `variant` show other colours.
  PatternWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, unsigned variant = 0);
  ~PatternWindow();
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

  // The colour at (x, y) of the window as 8-bit RGB. The window holds every level of each
  // channel at the screen's depth (32 for 5 bits, 1024 for 10 bits …); a level reads as the
  // nearest 8-bit value, level × 255 / brightest level.
  Rgb expected(std::uint32_t x, std::uint32_t y) const;
  // Draws the pattern again, as after a change of the screen's size (the new frame buffer
  // starts black, and this client answers no exposure).
  void redraw();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Holds every other client's requests until released: what they ask meanwhile waits in the
// server.
class ServerGrab {
 public:
  ServerGrab();
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  void release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The System V shared-memory segments this process made that still exist, as (id, size): one
// that the X server attached lives until the server has let it go too.
std::vector<std::pair<long, std::size_t>> own_shm_segments();

// Sets the screen (its one output and CRTC) to width × height through RandR, as a display
// settings dialog does; throws on failure.
void set_screen_size(std::uint16_t width, std::uint16_t height);

}  // namespace kw::test
