#pragma once
// The display list the page chooses from, and the capture of one display. Every call asks
// the display source for the monitors as they are now.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/images.hpp"
#include "platform/display_source.hpp"

namespace kw::core {

struct DisplayInfo {
  std::uint32_t index = 0;  // 1-based position in the sorted list: the page's `displayIndex`
  std::string label;
  bool is_main = false;
  bool operator==(const DisplayInfo&) const = default;
};

json::Json to_json(const DisplayInfo& info);
json::Json to_json(const std::vector<DisplayInfo>& list);

// The source every call uses: this system's unless a test installed another.
std::shared_ptr<platform::DisplaySource> display_source();
void use_display_source(std::shared_ptr<platform::DisplaySource> source);

// The monitors, primary first, the others in the system's order. When none is marked
// primary (a bare X server), the first counts as primary.
std::vector<platform::MonitorRect> enumerate_monitors(platform::DisplaySource& source);

std::vector<DisplayInfo> describe_displays(const std::vector<platform::MonitorRect>& monitors);

// Never empty: with no monitor, the one entry {1, "Main display", true}.
std::vector<DisplayInfo> list_displays(platform::DisplaySource& source);
std::vector<DisplayInfo> list_displays();

// The index a capture job uses: `index` when the list carries it, else 1.
std::uint32_t chosen_display(const std::vector<DisplayInfo>& list, std::uint32_t index);

// The pixels of display `index` (0 counts as 1; past the list, the primary). Errors: "no
// displays found", "display has an empty area", and the source's own texts ("cannot open
// display", "GetImage failed: {}", "unsupported visual: {}").
std::expected<images::Image, std::string> capture_pixels(platform::DisplaySource& source, std::uint32_t index);

// The same as PNG (IHDR, IDAT, IEND; Sub filter; fast deflate).
std::expected<images::Bytes, std::string> capture_display(platform::DisplaySource& source, std::uint32_t index);
std::expected<images::Bytes, std::string> capture_display(std::uint32_t index);

}  // namespace kw::core
