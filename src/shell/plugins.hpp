#pragma once
// The shell's plug-ins that `run` registers. Each serves the shell commands of its module
// ("opener|…", "process|…") once registered; the updater and the global-shortcut service
// are slots that their own subsystems fill.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/updater.hpp"
#include "shell/app.hpp"

namespace kw::shell {

inline constexpr std::string_view opener_plugin_name = "opener";
inline constexpr std::string_view updater_plugin_name = "updater";
inline constexpr std::string_view process_plugin_name = "process";
inline constexpr std::string_view global_shortcut_plugin_name = "global-shortcut";

// Opens addresses with the system's default handler. With `open_clicked_links`, a web,
// mail or telephone link that the page opens in a new window goes there too.
class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(bool open_clicked_links) : open_clicked_links_(open_clicked_links) {}
  std::string_view name() const override { return opener_plugin_name; }
  Result<> initialize(App&) override { return {}; }
  bool opens_clicked_links() const { return open_clicked_links_; }

 private:
  bool open_clicked_links_;
};

// Holds the compiled updater settings for the updater subsystem.
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(config::UpdaterSettings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return updater_plugin_name; }
  Result<> initialize(App&) override { return {}; }
  const config::UpdaterSettings& settings() const { return settings_; }

 private:
  config::UpdaterSettings settings_;
};

// Exit and restart for the page.
class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return process_plugin_name; }
  Result<> initialize(App&) override { return {}; }
};

// Called on the main thread with the accelerator of a pressed shortcut.
using ShortcutHandler = std::function<void(App& app, std::string_view accelerator)>;

// Registers the whole shortcut table while the application is built, all or nothing.
class GlobalShortcutPlugin final : public Plugin {
 public:
  GlobalShortcutPlugin(std::vector<std::string> accelerators, ShortcutHandler handler)
      : accelerators_(std::move(accelerators)), handler_(std::move(handler)) {}
  std::string_view name() const override { return global_shortcut_plugin_name; }
  // No shortcut service exists on this shell yet, so only an empty table can be registered.
  Result<> initialize(App&) override {
    if (accelerators_.empty()) return {};
    return std::unexpected(std::string("no global-shortcut service to register ") +
                           std::to_string(accelerators_.size()) + " shortcuts with");
  }
  const std::vector<std::string>& accelerators() const { return accelerators_; }
  const ShortcutHandler& handler() const { return handler_; }

 private:
  std::vector<std::string> accelerators_;
  ShortcutHandler handler_;
};

}  // namespace kw::shell
