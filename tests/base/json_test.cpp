#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/deep_json.hpp"

using namespace kw::json;
using namespace std::string_literals;

// The page's documents refuse any key given twice; service replies keep the document and
// spoil only the repeated value, so that a reader fails where it asks for that key.
TEST(StrictParse, OneCleanDocumentUnderBothDuplicateRules) {
  struct Case {
    std::string text;
    bool page, reply;
  } cases[] = {
      {R"({"a":1,"a":2})", false, true},
      {R"({"x":{"a":1,"a":1}})", false, true},
      {R"([{"k":1},{"k":2,"k":3}])", false, true},
      {R"([{"k":1},{"k":2}])", true, true},  // the same key in sibling objects
      {" {\"a\":[1,2]} \n", true, true},
      {"\t\r\n{}\r\n", true, true},
      {"\xEF\xBB\xBF{}", false, false},  // byte order mark
      {R"({"a":1} x)", false, false},
      {R"({"a":1}{})", false, false},
      {"{}\f", false, false},  // form feed is no JSON white space
      {"", false, false},
      {"{", false, false},
      {"nul", false, false},
      {"\"\xFF\"", false, false},  // a string that is not UTF-8
      {R"("\ud800")", false, false},  // a lone surrogate escape
      // A byte 0 is no white space: nothing may follow the value, not even after one.
      {"{\"error\":\"x\"}\0trailing"s, false, false},
      {"123\0"s, false, false},
      {"{}\0"s, false, false},
      {"{\"a\":\0}"s, false, false},
      {R"({"a":"\u0000"})", true, true},  // an escaped one is text like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.page) << c.text;
    EXPECT_EQ(parse(c.text, DuplicateKeys::refuse_when_read).has_value(), c.reply) << c.text;
  }
  EXPECT_EQ(parse(R"({"a":1,"a":2})").error(), "duplicate field `a`");

  const auto reply = *parse(R"({"a":1,"a":2,"b":"x"})", DuplicateKeys::refuse_when_read);
  EXPECT_FALSE(required<std::int64_t>(reply, "a"));
  EXPECT_FALSE(optional<std::int64_t>(reply, "a"));
  EXPECT_FALSE(required<Json>(reply, "a")->is_number());
  EXPECT_EQ(*required<std::string>(reply, "b"), "x");
}

// Nesting far past anything a record needs is refused before the value is built, so that
// no reply can exhaust the stack of the thread that reads it.
TEST(StrictParse, NestingPastTheBoundIsRefused) {
  const auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"k":)";
    return text + "1" + std::string(levels, '}');
  };
  struct Case {
    std::string name, text;
    bool read;
  } cases[] = {
      {"arrays at the bound", arrays(max_depth), true},
      {"objects at the bound", objects(max_depth), true},
      {"arrays past it", arrays(max_depth + 1), false},
      {"objects past it", objects(max_depth + 1), false},
      {"arrays under an object at the bound", kw::test::nested_under_unknown_key(max_depth - 1), true},
      {"100,000 arrays under an unknown key", kw::test::nested_under_unknown_key(100'000), false},
      {"100,000 objects", objects(100'000), false},
      {"100,000 unclosed arrays", std::string(100'000, '['), false},
      {"brackets inside a string", "[\"" + std::string(100'000, '[') + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto duplicates : {DuplicateKeys::refuse, DuplicateKeys::refuse_when_read}) {
      const auto doc = parse(c.text, duplicates);
      EXPECT_EQ(doc.has_value(), c.read);
      if (!c.read) EXPECT_EQ(doc.error(), "nesting deeper than 256 levels");
    }
  }
}

TEST(StrictReaders, ExactTypes) {
  const auto doc = *parse(R"({"s":"x","b":true,"i":5,"neg":-3,"f":1.0,"e":1e0,"big":4294967296,"n":null})");
  EXPECT_EQ(*required<std::string>(doc, "s"), "x");
  EXPECT_FALSE(required<std::string>(doc, "i"));
  EXPECT_TRUE(*required<bool>(doc, "b"));
  EXPECT_FALSE(required<bool>(doc, "i"));
  EXPECT_EQ(*required<std::uint32_t>(doc, "i"), 5u);
  EXPECT_FALSE(required<std::uint32_t>(doc, "neg"));
  EXPECT_EQ(*required<std::int64_t>(doc, "neg"), -3);
  EXPECT_FALSE(required<std::uint32_t>(doc, "f"));  // 1.0 is not an integer
  EXPECT_FALSE(required<std::uint32_t>(doc, "e"));  // nor is 1e0
  EXPECT_FALSE(required<std::uint32_t>(doc, "big"));
  EXPECT_EQ(*required<std::uint64_t>(doc, "big"), 4294967296u);
  EXPECT_DOUBLE_EQ(*required<double>(doc, "i"), 5.0);
  EXPECT_FALSE(required<std::string>(doc, "n"));
  EXPECT_EQ(required<std::string>(doc, "missing").error(), "missing field `missing`");
}

TEST(StrictReaders, DefaultedAndOptional) {
  const auto doc = *parse(R"({"s":"x","n":null,"list":["a","b"],"mixed":["a",1]})");
  EXPECT_EQ(*defaulted<std::string>(doc, "absent"), "");
  EXPECT_EQ(*defaulted<std::string>(doc, "s", "d"), "x");
  EXPECT_FALSE(defaulted<std::string>(doc, "n"));  // present but null is a wrong type
  EXPECT_EQ(*optional<std::string>(doc, "n"), std::nullopt);
  EXPECT_EQ(*optional<std::string>(doc, "absent"), std::nullopt);
  EXPECT_EQ(**optional<std::string>(doc, "s"), "x");
  EXPECT_EQ((*required<std::vector<std::string>>(doc, "list")), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE((required<std::vector<std::string>>(doc, "mixed")));
  EXPECT_FALSE(required<std::string>(Json::array(), "s"));
}

TEST(Writer, KeepsKeyOrderAndShortestFloats) {
  Json record;
  record["zeta"] = 1;
  record["alpha"] = "é";
  EXPECT_EQ(write(record), R"({"zeta":1,"alpha":"é"})");
  EXPECT_EQ(write_f32(0.1f), "0.1");
  EXPECT_EQ(write_f32(1.0f), "1");
  EXPECT_EQ(write_f32(0.0f), "0");
  EXPECT_EQ(write_f32(0.33333334f), "0.33333334");
  EXPECT_EQ(write_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(write_f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(write_f32(-std::numeric_limits<float>::infinity()), "null");
  // Every written form reads back as the same float.
  for (float f : {1e-7f, 3.4028235e38f, 0.7f, 1.17549435e-38f}) EXPECT_EQ(std::stof(write_f32(f)), f);
}
