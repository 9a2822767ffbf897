/*
 * Checks the choice of the data folder and its preparation. The first test runs a table of
 * environment settings through data_dir(); the second calls prepare_data_dir() on real paths under
 * a temporary folder and compares the error texts of two failures.
 */
#include "base/data_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

using namespace kw;
namespace fs = std::filesystem;

// Rows run from the highest priority down: APPDATA, LOCALAPPDATA, XDG_DATA_HOME, HOME, then the
// temporary folder. A value that is not UTF-8 ("/a\xFF") or a relative XDG_DATA_HOME is passed
// over for the next source.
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
    // An unset variable and an empty one give different results, so nullopt must unset the name
    // rather than store "".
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

TEST(DataDir, PreparedOnlyWhereAFileCanBeWritten) {
  test::TempDir temp;
  const auto fresh = temp.path() / "new" / "kestrowl-client";
  EXPECT_TRUE(prepare_data_dir(fresh).has_value());
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));  // the written probe is gone again

  std::ofstream(temp.path() / "a-file") << "not a folder";
  const auto under_file = prepare_data_dir(temp.path() / "a-file" / "kestrowl-client");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), "Not a directory");

  const auto locked = temp.path() / "read-only";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Root, for one, passes access checks whatever the mode bits say, so the refusal below could not
  // occur.
  if (::access(locked.c_str(), W_OK) == 0) GTEST_SKIP() << "this user writes into read-only folders";
  const auto read_only = prepare_data_dir(locked);
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error(), "Permission denied");
}
