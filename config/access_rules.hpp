#pragma once
// Which shell commands the page may call, from which windows, and the opener's URL scope.
// The program's own commands are outside these rules: every window may call every one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::config {

// A glob pattern where "*" stands for any run of characters; it must match the whole text.
class GlobPattern {
 public:
  // Throws when the pattern is empty.
  explicit GlobPattern(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

struct UrlScope {
  std::vector<GlobPattern> allow;
  std::vector<GlobPattern> deny;
};

struct Grant {
  bool local_only = true;  // the call must come from the packaged page
  std::vector<GlobPattern> windows;
  std::optional<int> scope;
};

struct AccessRules {
  // Keyed "<module>|<command>", the name the page invokes.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<int, UrlScope> scopes;
  bool check_program_commands = false;
};

// The rules as compiled; parses every window-label pattern and scope entry.
AccessRules build_access_rules();

// Nullopt when the call is granted; otherwise the rejection text.
std::optional<std::string> check_shell_command(const AccessRules& rules, std::string_view name,
                                               std::string_view window_label, bool from_packaged_page = true);

// Nullopt when the URL may be opened (it matches an allow entry of the opener's scope and no
// deny entry); otherwise the rejection text.
std::optional<std::string> check_open_url(const AccessRules& rules, std::string_view url);

inline constexpr int opener_scope = 1;

}  // namespace kw::config
