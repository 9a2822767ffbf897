// The page's console output: one diagnostic line per message.
#include "shell/gtk/page_console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kw::shell::gtk {
namespace {

// Returns what one message writes to stderr. The capture must start before the call, and an empty
// result means that nothing was printed.
std::string forwarded(std::string_view message) {
  testing::internal::CaptureStderr();
  forward_console_message(message);
  return testing::internal::GetCapturedStderr();
}

TEST(PageConsole, EachMessageIsOneLine) {
  // The raw string leaves \r\n to the JSON parser, which makes two control characters of it. They
  // come out as visible escapes, so the final \n is the one real line end.
  EXPECT_EQ(forwarded(R"({"level":"error","text":"TypeError: x is undefined\n    at render (app.js:1:2)\r\n"})"),
            "[ui] console: error: TypeError: x is undefined\\n    at render (app.js:1:2)\\r\\n\n");
  EXPECT_EQ(forwarded(R"({"level":"log","text":"tab\tbell\u0007esc\u001b[31m del\u007f"})"),
            "[ui] console: log: tab\\tbell\\x07esc\\x1b[31m del\\x7f\n");
  // A message without a level is printed as log, and U+2028 passes unescaped.
  EXPECT_EQ(forwarded(R"({"text":"ünïcode \u2028 stays"})"), "[ui] console: log: ünïcode \u2028 stays\n");
  for (const char* dropped : {"not json", "[]", R"({"text":"a","text":"b"})"}) EXPECT_EQ(forwarded(dropped), "") << dropped;
}

}  // namespace
}  // namespace kw::shell::gtk
