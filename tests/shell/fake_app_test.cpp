/*
 * Checks that the fake app applies a window change and logs it as text, while an operation told to
 * fail returns failure and leaves the log as it was.
 */
#include "shell/fake/fake_app.hpp"
#include <gtest/gtest.h>
using namespace kw::shell;
TEST(FakeApp, RecordsOperations) {
  fake::FakeApp app;
  auto w = app.add_window("overlay", {.visible = true, .position = {1, 2}, .size = {3, 4}});
  ASSERT_TRUE(app.window("overlay")->set_position({5, 6}));
  EXPECT_EQ(*app.window("overlay")->outer_position(), (Position{5, 6}));
  w->fail("set_size");
  EXPECT_FALSE(app.window("overlay")->set_size({1, 1}));
  EXPECT_EQ(app.operations(), (std::vector<std::string>{"overlay: set_position 5 6"}));
  EXPECT_EQ(app.window("none"), nullptr);
}
