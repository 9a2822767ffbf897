/*
 * Turns the system's monitors into the list offered to the page and turns a chosen index back into
 * pixels. Both directions go through `enumerate_monitors`, so position p in its order is index p +
 * 1 for listing and capture alike. The monitors are not cached; the one shared state is the
 * installed display source, created on first use.
 */
#include "core/displays.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/guarded.hpp"
#include "platform/backends.hpp"

namespace kw::core {

namespace {

// A function-local static is built on first call, so it does not depend on the initialisation
// order of other files.
Guarded<std::shared_ptr<platform::DisplaySource>>& installed_source() {
  static Guarded<std::shared_ptr<platform::DisplaySource>> source;
  return source;
}

}  // namespace

json::Json to_json(const DisplayInfo& info) {
  return {{"index", info.index}, {"label", info.label}, {"isMain", info.is_main}};
}

json::Json to_json(const std::vector<DisplayInfo>& list) {
  json::Json out = json::Json::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

std::shared_ptr<platform::DisplaySource> display_source() {
  // The lock spans the check and the creation, so two first callers cannot create two sources. The
  // caller gets its own reference, which outlives a later replacement.
  auto source = installed_source().lock();
  if (!*source) *source = platform::make_display_source();
  return *source;
}

void use_display_source(std::shared_ptr<platform::DisplaySource> source) { installed_source().set(std::move(source)); }

std::vector<platform::MonitorRect> enumerate_monitors(platform::DisplaySource& source) {
  auto list = source.monitors();
  // With no monitors there is no front element to mark, so the empty case is tested first.
  if (!list.empty() && std::none_of(list.begin(), list.end(), [](const auto& m) { return m.primary; }))
    list.front().primary = true;
  // A stable sort on the primary flag: the primary first, the others in their order.
  std::vector<platform::MonitorRect> sorted;
  sorted.reserve(list.size());
  // One pass per flag value: A, B (primary), C comes out as B, A, C.
  for (const bool primary : {true, false})
    for (const auto& m : list)
      if (m.primary == primary) sorted.push_back(m);
  return sorted;
}

std::vector<DisplayInfo> describe_displays(const std::vector<platform::MonitorRect>& monitors) {
  std::vector<DisplayInfo> out;
  out.reserve(monitors.size());
  for (std::size_t p = 0; p < monitors.size(); ++p) {
    const auto& m = monitors[p];
    // A primary monitor of 1920 by 1080 in first place gives index 1 and "Main display
    // (1920×1080)".
    out.push_back({static_cast<std::uint32_t>(p + 1),
                   fmt::format("{} ({}\u00d7{})", m.primary ? "Main display" : "Display", m.width(), m.height()),
                   m.primary});
  }
  return out;
}

std::vector<DisplayInfo> list_displays(platform::DisplaySource& source) {
  auto monitors = enumerate_monitors(source);
  if (monitors.empty()) return {{1, "Main display", true}};
  return describe_displays(monitors);
}

std::vector<DisplayInfo> list_displays() { return list_displays(*display_source()); }

// Falling back to 1 picks the main display, since the primary is sorted first.
std::uint32_t chosen_display(const std::vector<DisplayInfo>& list, std::uint32_t index) {
  const bool listed = std::any_of(list.begin(), list.end(), [index](const auto& d) { return d.index == index; });
  return listed ? index : 1;
}

std::expected<images::Image, std::string> capture_pixels(platform::DisplaySource& source, std::uint32_t index) {
  const auto monitors = enumerate_monitors(source);
  if (monitors.empty()) return std::unexpected("no displays found");
  // With two monitors, 0 and 1 give the first, 2 the second, and 5 falls back to the first.
  const std::size_t i = index == 0 ? 0 : index - 1;
  const auto& chosen = i < monitors.size() ? monitors[i] : monitors.front();
  // Rejected before the grab, so the source is not asked for an area without pixels.
  if (chosen.width() < 1 || chosen.height() < 1) return std::unexpected("display has an empty area");
  auto grabbed = source.grab(chosen);
  if (!grabbed) return std::unexpected(std::move(grabbed.error()));
  // Three channels per pixel, and the buffer is moved rather than copied.
  return images::Image{grabbed->width, grabbed->height, 3, std::move(grabbed->rgb)};
}

std::expected<images::Bytes, std::string> capture_display(platform::DisplaySource& source, std::uint32_t index) {
  auto pixels = capture_pixels(source, index);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  return images::encode_capture_png(*pixels);
}

std::expected<images::Bytes, std::string> capture_display(std::uint32_t index) {
  // The temporary shared pointer lasts until the call returns, so the source survives a
  // replacement during the capture.
  return capture_display(*display_source(), index);
}

}  // namespace kw::core
