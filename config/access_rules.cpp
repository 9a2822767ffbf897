/*
 * Answers two questions for the shell: may this window call this command, and may this URL be
 * opened. build_access_rules expands a compiled table into a map from command name to grants, plus
 * one URL scope, and the two checks then only read that result. Both reduce to glob matches and
 * refuse whatever no entry covers. An empty optional means yes and a text means no, so a caller
 * must not read a filled result as success.
 */
#include "config/access_rules.hpp"

#include <stdexcept>

#include "config/identity.hpp"

namespace kw::config {

GlobPattern::GlobPattern(std::string_view pattern) : pattern_(pattern) {
  if (pattern_.empty()) throw std::invalid_argument("empty glob pattern");
}

// With pattern "a*bc" and text "abbc", the star first takes nothing, "b" matches, then "c" meets
// the second "b". The scan returns to just after the star, lets it take one character, and matches
// "bc" to the end.
bool GlobPattern::matches(std::string_view text) const {
  // Iterative glob with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison; otherwise a "*" in the text would use up
    // the pattern's star as an ordinary character.
    if (p < pattern_.size() && pattern_[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern_.size() && pattern_[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // Only the latest star is retried, each time taking one character more. Earlier stars can
      // stay as they are, since the shortest run they took leaves the most text for the rest.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == '*') ++p;
  // Stars left over may match nothing, so "a*" accepts "a"; any other remaining character means
  // the text ended too early.
  return p == pattern_.size();
}

namespace {

struct ModuleCommands {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// The granted shell commands, by module. `inner_size`, `outer_position` and `scale_factor`
// are granted twice (once by the window module's defaults, once by name).
const std::vector<ModuleCommands>& granted_commands() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The views point at string literals.
  static const std::vector<ModuleCommands> table = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                  "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                  "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "set_focus", "set_position", "set_size", "show", "start_dragging",
                  "start_resize_dragging", "theme", "title", "inner_size", "outer_position", "scale_factor"}},
  };
  return table;
}

constexpr std::string_view window_labels[] = {"answer", "overlay", "settings"};

// Leaves local_only at its default of true, so each grant made here also demands the packaged
// page. The labels hold no star and therefore match only exactly.
Grant make_grant(std::optional<int> scope) {
  Grant g;
  for (auto label : window_labels) g.windows.emplace_back(label);
  g.scope = scope;
  return g;
}

}  // namespace

AccessRules build_access_rules() {
  AccessRules rules;
  for (const auto& module : granted_commands()) {
    for (auto command : module.commands) {
      const bool opener = module.module == "opener" && command == "open_url";
      // The module prefix keeps "menu|new" and "tray|new" apart. A command listed twice, such as
      // "window|inner_size", gets two equal grants under one key, which changes no answer.
      rules.allowed[std::string(module.module) + "|" + std::string(command)].push_back(
          make_grant(opener ? std::optional<int>(opener_scope) : std::nullopt));
    }
  }
  UrlScope opener;
  // The slash before the star ends the host name, so a longer host that merely begins the same
  // does not match. The bare origin without a slash does not match either.
  opener.allow.emplace_back("https://" + std::string(site_host()) + "/*");
  opener.allow.emplace_back("x-apple.systempreferences:*");
  opener.allow.emplace_back("ms-settings:*");
  rules.scopes.emplace(opener_scope, std::move(opener));
  return rules;
}

std::optional<std::string> check_shell_command(const AccessRules& rules, std::string_view name,
                                               std::string_view window_label, bool from_packaged_page) {
  const auto rejected = "Command " + std::string(name) + " not allowed by ACL";
  const auto it = rules.allowed.find(name);
  if (it == rules.allowed.end()) return rejected;
  for (const auto& grant : it->second) {
    // A grant that fails here does not refuse the call, because a later grant for the same command
    // may still allow it.
    if (grant.local_only && !from_packaged_page) continue;
    for (const auto& pattern : grant.windows)
      if (pattern.matches(window_label)) return std::nullopt;
  }
  return rejected;
}

std::optional<std::string> check_open_url(const AccessRules& rules, std::string_view url) {
  const auto refused = "Not allowed to open url " + std::string(url);
  const auto it = rules.scopes.find(opener_scope);
  if (it == rules.scopes.end()) return refused;
  // Deny entries come first, so a URL matching both lists is refused.
  for (const auto& deny : it->second.deny)
    if (deny.matches(url)) return refused;
  for (const auto& allow : it->second.allow)
    if (allow.matches(url)) return std::nullopt;
  return refused;
}

}  // namespace kw::config
