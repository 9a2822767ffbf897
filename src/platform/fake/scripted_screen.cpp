/*
 * A grab counts an open, runs the hook, then counts the release and records the area before it
 * returns a scripted failure or the pixels. The mutex guards the script and the counters but is
 * free while the hook runs, so the hook can change what that grab returns.
 */
#include "platform/fake/scripted_screen.hpp"

namespace kw::platform::fake {

namespace {

// Only the area's width and height matter, not its position. Red is a ramp shifted by 7 for each
// step of `salt`, green follows the row, and blue forms 16-pixel blocks: at x 32, y 16 it is (2 +
// 1) * 40 = 120. Values wrap at 256.
RgbPixels pattern(const MonitorRect& area, std::size_t salt) {
  RgbPixels out{static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height()), {}};
  // Widened before multiplying, so large areas do not overflow 32 bits.
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      out.rgb[i++] = static_cast<std::uint8_t>(x + salt * 7);
      out.rgb[i++] = static_cast<std::uint8_t>(y * 3);
      out.rgb[i++] = static_cast<std::uint8_t>((x / 16 + y / 16) * 40);
    }
  }
  return out;
}

}  // namespace

RgbPixels still_pattern(const MonitorRect& area, std::size_t) { return pattern(area, 0); }
// The + 1 makes even grab 0 differ from still_pattern().
RgbPixels changing_pattern(const MonitorRect& area, std::size_t grab_number) { return pattern(area, grab_number + 1); }

void ScriptedScreen::set_monitors(std::vector<MonitorRect> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void ScriptedScreen::set_pixels(PixelScript script) {
  std::lock_guard lock(mutex_);
  pixels_ = std::move(script);
}

void ScriptedScreen::fail_grab(std::string text) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(text));
}

void ScriptedScreen::on_grab(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::size_t ScriptedScreen::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::size_t ScriptedScreen::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::vector<MonitorRect> ScriptedScreen::grabbed() const {
  std::lock_guard lock(mutex_);
  return grabbed_;
}

std::vector<MonitorRect> ScriptedScreen::monitors() {
  std::lock_guard lock(mutex_);
  ++opens_;
  // Nothing happens between open and release here, so both counts rise together.
  ++releases_;
  return monitors_;
}

std::expected<RgbPixels, std::string> ScriptedScreen::grab(const MonitorRect& area) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++opens_;
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  ++releases_;
  // The number of earlier grabs, failed ones included; the first grab gets 0.
  const std::size_t number = grabbed_.size();
  grabbed_.push_back(area);
  if (!failures_.empty()) {
    std::string text = std::move(failures_.front());
    failures_.pop_front();
    return std::unexpected(std::move(text));
  }
  // The pixel script runs with the mutex held, so it must not call this screen's methods.
  return pixels_(area, number);
}

}  // namespace kw::platform::fake
