#include "base/data_folder.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

using namespace kw;
namespace fs = std::filesystem;

TEST(DataDir, OrderOfSources) {
  struct Case {
    std::optional<std::string> appdata, localappdata, xdg, home;
    fs::path expected;
  } cases[] = {
      {"/a", "/l", "/x", "/h", "/a/kestrowl-client"},
      {"", "/l", "/x", "/h", "kestrowl-client"},  // empty APPDATA: relative to the current folder
      {"/a\xFF", "/l", "/x", "/h", "/l/kestrowl-client"},
      {std::nullopt, "/l", "/x", "/h", "/l/kestrowl-client"},
      {std::nullopt, std::nullopt, "/x", "/h", "/x/kestrowl-client"},
      {std::nullopt, std::nullopt, "relative", "/h", "/h/.local/share/kestrowl-client"},
      {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share/kestrowl-client"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, fs::temp_directory_path() / "kestrowl-client"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) env.set(name, *v);
      else env.unset(name);
    };
    put("APPDATA", c.appdata);
    put("LOCALAPPDATA", c.localappdata);
    put("XDG_DATA_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected);
  }
}
