#pragma once
// The shell's own commands for the page ("event|listen", "window|set_size",
// "opener|open_url", …) and the routing of every call from the page: shell commands are
// checked against the access rules, program commands go to the command handler. Written
// against `App` and `Window` only, so every backend serves the page the same way.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_rules.hpp"
#include "shell/app.hpp"

namespace kw::shell {

// Resize notifications to the page: { label, width, height } in physical pixels.
inline constexpr std::string_view resized_event = "shell:resized";

class ShellCommands {
 public:
  // `plugins`: names of the registered plug-ins; a plug-in's module is served only when
  // it is registered.
  ShellCommands(config::AccessRules rules, std::vector<std::string> plugins);

  // Serves a call whose name holds "|". Answers through the call's resolver, at once.
  void serve(App& app, CommandCall call, bool from_packaged_page);

  const config::AccessRules& rules() const { return rules_; }

 private:
  bool module_served(std::string_view module) const;

  config::AccessRules rules_;
  std::vector<std::string> plugins_;
  std::atomic<std::uint64_t> next_listener_id_{1};
};

// Routes one call from the page. A program command that the handler does not take is
// rejected with the shell's not-found text.
void route_page_call(App& app, ShellCommands& shell_commands, const CommandHandler& handler, CommandCall call,
                     bool from_packaged_page);

inline std::string not_supported_text(std::string_view name) {
  return "Command " + std::string(name) + " is not supported";
}

}  // namespace kw::shell
