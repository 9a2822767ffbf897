#pragma once
// Scripted double of the display source, for tests and benchmarks: the monitors it reports,
// the pixels it hands out, failures to script, and how many connections its calls opened and
// released. A hook runs inside each grab, on the grabbing thread, to interleave a test's steps.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_source.hpp"

namespace kw::platform::fake {

// The pixels of a grab: its area and the number of grabs before it.
using PixelScript = std::function<RgbPixels(const MonitorRect& area, std::size_t grab_number)>;

// A pattern that depends only on the area: the same screen every time.
RgbPixels still_pattern(const MonitorRect& area, std::size_t grab_number);
// A pattern that differs from one grab to the next.
RgbPixels changing_pattern(const MonitorRect& area, std::size_t grab_number);

class ScriptedScreen : public DisplaySource {
 public:
  void set_monitors(std::vector<MonitorRect> monitors);
  void set_pixels(PixelScript script);
  // The next grabs fail with these texts, one each, in order.
  void fail_grab(std::string text);
  void on_grab(std::function<void()> hook);

  std::size_t opens() const;
  std::size_t releases() const;
  std::vector<MonitorRect> grabbed() const;  // the areas asked for, in order

  std::vector<MonitorRect> monitors() override;
  std::expected<RgbPixels, std::string> grab(const MonitorRect& area) override;

 private:
  mutable std::mutex mutex_;
  std::vector<MonitorRect> monitors_;
  PixelScript pixels_ = still_pattern;
  std::deque<std::string> failures_;
  std::function<void()> hook_;
  std::size_t opens_ = 0;
  std::size_t releases_ = 0;
  std::vector<MonitorRect> grabbed_;
};

}  // namespace kw::platform::fake
