#include "config/access_rules.hpp"

#include <gtest/gtest.h>

#include "config/identity.hpp"

using namespace kw::config;

TEST(AccessRules, GrantsAsCompiled) {
  const auto rules = build_access_rules();
  std::size_t grants = 0, patterns = 0;
  for (const auto& [name, list] : rules.allowed) {
    grants += list.size();
    for (const auto& g : list) patterns += g.windows.size();
  }
  EXPECT_EQ(rules.allowed.size(), 106u);
  EXPECT_EQ(grants, 109u);
  EXPECT_EQ(patterns, 327u);
  EXPECT_FALSE(rules.check_program_commands);
  for (auto doubled : {"window|inner_size", "window|outer_position", "window|scale_factor"})
    EXPECT_EQ(rules.allowed.at(doubled).size(), 2u) << doubled;
  EXPECT_EQ(rules.allowed.at("opener|open_url").front().scope, opener_scope);
}

TEST(AccessRules, ShellCommandsByWindow) {
  const auto rules = build_access_rules();
  struct Case {
    const char* name;
    const char* window;
    bool allowed;
  } cases[] = {
      {"window|set_size", "answer", true},
      {"window|set_size", "settings", true},
      {"window|set_size", "overlay", true},
      {"event|listen", "overlay", true},
      {"event|emit", "settings", true},
      {"window|start_dragging", "overlay", true},
      {"window|set_title", "overlay", false},
      {"window|set_always_on_top", "answer", false},
      {"window|set_ignore_cursor_events", "settings", false},
      {"global-shortcut|register", "overlay", false},
      {"window|set_size", "other", false},  // no pattern matches an unknown window
      {"window|set_size", "overlay2", false},
      {"Window|set_size", "overlay", false},
  };
  for (const auto& c : cases) {
    const auto verdict = check_shell_command(rules, c.name, c.window);
    EXPECT_EQ(!verdict.has_value(), c.allowed) << c.name << " from " << c.window;
    if (!c.allowed) {
      EXPECT_EQ(*verdict, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  // A call that does not come from the packaged page is refused even for a granted command.
  EXPECT_TRUE(check_shell_command(rules, "window|set_size", "overlay", /*from_packaged_page=*/false));
}

TEST(AccessRules, OpenerScope) {
  const auto rules = build_access_rules();
  const std::string site(site_host());
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"ms-settings:privacy-microphone", true},
      {"x-apple.systempreferences:com.apple.preference.security", true},
      {"https://" + site + "/pricing", true},
      {"https://" + site + "/", true},
      {"https://" + site, false},
      {"http://" + site + "/pricing", false},
      {"https://" + site + ".evil/", false},
      {"https://evil.example/" + site + "/", false},
      {"HTTPS://" + site + "/", false},
      {"file:///etc/passwd", false},
      {" ms-settings:x", false},  // the whole address must match
  };
  for (const auto& c : cases) {
    const auto verdict = check_open_url(rules, c.url);
    EXPECT_EQ(!verdict.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(*verdict, "Not allowed to open url " + c.url);
    }
  }
}

TEST(GlobPattern, StarIsAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"overlay", "overlay", true}, {"overlay", "overlay ", false}, {"a*", "a", true},
               {"a*c", "abbbc", true},       {"a*c", "abbbd", false},         {"*b*", "abc", true},
               {"a*b*c", "axbxbxc", true},   {"a*b*c", "axc", false}};
  for (const auto& c : cases) EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  EXPECT_THROW(GlobPattern(""), std::invalid_argument);
}
