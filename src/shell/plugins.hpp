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

// Registers the whole shortcut table with the shell's shortcut service while the
// application is built, all or nothing; a refusal fails the build.
class GlobalShortcutPlugin final : public Plugin {
 public:
  GlobalShortcutPlugin(std::vector<Shortcut> table, ShortcutHandler handler)
      : table_(std::move(table)), handler_(std::move(handler)) {}
  std::string_view name() const override { return global_shortcut_plugin_name; }
  Result<> initialize(App& app) override { return app.shortcuts().register_all(app, table_, handler_); }
  const std::vector<Shortcut>& table() const { return table_; }

 private:
  std::vector<Shortcut> table_;
  ShortcutHandler handler_;
};

}  // namespace kw::shell
