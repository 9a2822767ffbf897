#pragma once
// The fake tray: icons kept by id with the options they were built with, failures injectable
// per building step, and icon and menu events delivered by the test.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/tray.hpp"

namespace kw::shell::fake {

class FakeTray : public TrayService {
 public:
  bool has_icon(std::string_view id) const override { return icons_.contains(std::string(id)); }
  bool remove_icon(std::string_view id) override {
    if (!icons_.erase(std::string(id))) return false;
    steps_.push_back("remove " + std::string(id));
    return true;
  }

  Result<TrayMenuItem> menu_item(std::string id, std::string text, bool enabled,
                                 std::optional<std::string> accelerator) override {
    if (auto failed = step("menu_item " + id)) return std::unexpected(*failed);
    return TrayMenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
  }
  Result<TrayMenu> menu(std::vector<TrayMenuItem> items) override {
    if (auto failed = step("menu")) return std::unexpected(*failed);
    return TrayMenu{std::move(items)};
  }
  // Reads the size from the PNG header; the pixels are not decoded.
  Result<TrayImage> image_from_png(std::span<const std::uint8_t> png) override {
    if (auto failed = step("image")) return std::unexpected(*failed);
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 33 || !std::equal(std::begin(signature), std::end(signature), png.begin()))
      return std::unexpected(std::string("not a PNG image"));
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
             std::uint32_t{png[at + 3]};
    };
    return TrayImage{be32(16), be32(20), {}};
  }
  Result<> build_icon(TrayIconOptions options) override {
    if (auto failed = step("build")) return std::unexpected(*failed);
    builds_++;
    icons_[options.id] = std::move(options);
    return {};
  }

  // Test controls and records.
  // Every step named so ("menu_item show", "menu", "image", "build") fails until heal().
  void fail(std::string step_name) { failing_.insert(std::move(step_name)); }
  void heal() { failing_.clear(); }
  const TrayIconOptions* icon(std::string_view id) const {
    const auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : &it->second;
  }
  std::size_t icon_count() const { return icons_.size(); }
  int builds() const { return builds_; }
  // Every step tried, in order, failed ones too.
  const std::vector<std::string>& steps() const { return steps_; }

  void choose_menu_item(App& app, std::string_view icon_id, std::string_view item_id) const {
    if (const auto* options = icon(icon_id); options && options->on_menu) options->on_menu(app, item_id);
  }
  void icon_event(App& app, std::string_view icon_id, const TrayIconEvent& event) const {
    if (const auto* options = icon(icon_id); options && options->on_icon) options->on_icon(app, event);
  }

 private:
  std::optional<std::string> step(std::string name) {
    steps_.push_back(name);
    if (failing_.contains(name)) return name + " failed";
    return std::nullopt;
  }

  std::map<std::string, TrayIconOptions> icons_;
  std::set<std::string> failing_;
  std::vector<std::string> steps_;
  int builds_ = 0;
};

}  // namespace kw::shell::fake
