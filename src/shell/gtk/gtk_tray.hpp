#pragma once
// The tray of the GTK backend: one GtkStatusIcon (an XEmbed tray icon) per id. The status
// icon's own signals fire on the press, so the backend takes the press and acts on the
// release: a left release goes to the icon handler, a right release opens the menu at the
// pointer. Without a tray host the icon waits and embeds once one starts. Main thread only.
#include <map>
#include <memory>
#include <string>

#include "shell/tray.hpp"

namespace kw::shell::gtk {

class GtkTray final : public TrayService {
 public:
  explicit GtkTray(App& app);
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  bool has_icon(std::string_view id) const override;
  bool remove_icon(std::string_view id) override;
  Result<TrayMenuItem> menu_item(std::string id, std::string text, bool enabled,
                                 std::optional<std::string> accelerator) override;
  Result<TrayMenu> menu(std::vector<TrayMenuItem> items) override;
  Result<TrayImage> image_from_png(std::span<const std::uint8_t> png) override;
  Result<> build_icon(TrayIconOptions options) override;

  struct Icon;

 private:
  App& app_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
};

}  // namespace kw::shell::gtk
