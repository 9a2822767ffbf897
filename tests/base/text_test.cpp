#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace kw::text;

// Every invalid-UTF-8 case in one table: the bytes and their lossy decoding; a row is valid
// when the decoding leaves it unchanged.
TEST(Utf8, ValidationAndLossyDecodingAgree) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, lossy;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // emoji
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},                          // U+FEFF is a character
      {"\xE2\x82", r},                          // truncated 3-byte sequence: one subpart
      {"a\xF0\x9F\x98", "a" + r},               // truncated emoji: one subpart
      {"\xC0\xAF", r + r},                      // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", r + r + r},              // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},              // surrogate: each byte alone
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF5\x80", r + r},                      // F5 never starts a sequence
      {"\x80\x80", r + r},                      // lone continuations
      {"\xE2\x82x\xF0\x9F\x98\x80", r + "x\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const bool valid = c.lossy == c.bytes;
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decode(c.bytes).has_value(), valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(to_utf16(c.bytes).has_value(), valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, ScalarValuesAndUtf16) {
  const std::string s = "a\xD0\x96\xF0\x9F\x98\x80";  // a Ж 😀
  EXPECT_EQ(decode(s), std::u32string(U"a\u0416\U0001F600"));
  EXPECT_EQ(to_utf16(s), std::u16string(u"a\u0416\xD83D\xDE00"));
  EXPECT_EQ(from_utf16(u"a\u0416\xD83D\xDE00"), s);
  EXPECT_EQ(from_utf16(u""), "");
  for (std::u16string lone : {u"\xD83D", u"\xD83Dx", u"\xDE00", u"x\xDE00\xD83D"})
    EXPECT_FALSE(from_utf16(lone)) << lone.size();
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

// Every trimming case in one table: the text, its trimmed form, and whether its last
// character is White_Space.
TEST(Trimming, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
    bool ends_with_space;
  } cases[] = {
      {"  x  ", "x", true},
      {"\t\r\n x \n", "x", true},
      {"\x0B\x0Cx\x1C", "x\x1C", false},                // VT and FF are White_Space, FS is not
      {"\xC2\xA0x\xE3\x80\x80", "x", true},              // NBSP and ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x", true},              // line separator, NEL
      {"\xE1\x9A\x80x\xE2\x80\xAF", "x", true},         // Ogham space mark, narrow NBSP
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", false},          // zero-width space is not White_Space
      {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF", false},  // nor is U+FEFF
      {"a b", "a b", false},
      {" a", "a", false},
      {"   ", "", true},
      {"", "", false},
      {" x\xE2\x80 ", "x\xE2\x80", true},                // a cut sequence stops the trim
      {"a\xE2\x80", "a\xE2\x80", false},
      {" \x80\x85", "\x80\x85", false},                  // continuation bytes alone are no NEL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(ends_with_white_space(c.in), c.ends_with_space) << testing::PrintToString(c.in);
  }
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
