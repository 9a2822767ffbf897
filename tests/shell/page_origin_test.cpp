// The page's origin: only its own addresses count as the packaged page.
#include <gtest/gtest.h>

#include "shell/gtk/page_origin.hpp"

namespace kw::shell::gtk {
namespace {

TEST(PageOrigin, OnlyTheExactOriginCounts) {
  EXPECT_EQ(page_url("index.html"), "kestrowl://localhost/index.html");
  // The slash after the host is part of the match. Without it, localhost.evil, localhost@evil and
  // localhost:8080 would all share the prefix of the page's address, which is also why the bare
  // origin without a slash is not counted as ours.
  const struct {
    const char* uri;
    bool ours;
  } cases[] = {
      {"kestrowl://localhost/index.html", true},
      {"kestrowl://localhost/", true},
      {"kestrowl://localhost", false},
      {"kestrowl://localhost.evil/index.html", false},
      {"kestrowl://localhost@evil/index.html", false},
      {"kestrowl://localhost:8080/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_origin(c.uri), c.ours) << c.uri;
}

}  // namespace
}  // namespace kw::shell::gtk
