#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace kw::text;

TEST(Utf8Validation, AcceptsAndRejects) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true},        // Cyrillic
      {"\xF0\x9F\x98\x80", true},                // emoji
      {"\xC0\xAF", false},                       // overlong
      {"\xED\xA0\x80", false},                   // surrogate
      {"\xF4\x90\x80\x80", false},               // above U+10FFFF
      {"\xE2\x82", false},                       // truncated
      {"\x80", false},                           // lone continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(LossyDecoding, OneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"\xE2\x82", r},                          // truncated 3-byte sequence: one subpart
      {"a\xF0\x9F\x98", "a" + r},               // truncated emoji: one subpart
      {"\xC0\xAF", r + r},                      // C0 never starts a sequence: two
      {"\xED\xA0\x80", r + r + r},              // surrogate: each byte alone
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
      {"\xE2\x82x\xF0\x9F\x98\x80", r + "x\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Characters, CountAndCutByScalarValues) {
  const std::string s = "a\xD0\x96\xF0\x9F\x98\x80z";  // a Ж 😀 z
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(first_chars(s, 2), "a\xD0\x96");
  EXPECT_EQ(first_chars(s, 10), s);
  EXPECT_EQ(first_chars(s, 0), "");
  EXPECT_EQ(last_chars(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(last_chars(s, 4), s);
  EXPECT_EQ(last_chars(s, 0), "");
  EXPECT_EQ(byte_offset_of_char(s, 3), 7u);
}

TEST(Trimming, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\r\n x \n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // NBSP and ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},              // line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not White_Space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Trimming, EndsWithWhiteSpaceLooksAtTheLastCharacter) {
  struct Case {
    std::string in;
    bool ends;
  } cases[] = {
      {"", false},      {"a ", true},         {"a", false},          {" a", false},
      {"   ", true},    {"a\n", true},        {"a\xC2\xA0", true},   // no-break space
      {"a\xEF\xBB\xBF", false},  // U+FEFF is no white space
      {"a\xE2\x80", false},      // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(ends_with_white_space(c.in), c.ends) << testing::PrintToString(c.in);
}

TEST(LogText, EscapedAsInJsonAndCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"quote \" and \\", "quote \\\" and \\\\"},
      {"a\nb\rc\td\b\f", "a\\nb\\rc\\td\\b\\f"},
      {std::string("nul\0x\x1b\x7f", 7), "nul\\u0000x\\u001b\\u007f"},
      {"\xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9", "\\u0085 \\u2028 \\u2029"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xD0\x96\xD0\x96", "\xD0\x96\xD0\x96"},
  };
  for (const auto& c : cases) EXPECT_EQ(for_log(c.in), c.out) << c.in;
  EXPECT_EQ(for_log(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(for_log(std::string(201, 'x')), std::string(200, 'x') + "\u2026 (201 chars)");
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "\xD0\x96";
  EXPECT_EQ(for_log(cyrillic), cyrillic.substr(0, 400) + "\u2026 (300 chars)");
}
