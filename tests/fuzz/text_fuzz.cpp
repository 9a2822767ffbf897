// The text functions on bytes from outside: UTF-8 checks and decoding, counting and cutting
// characters, trimming, lines for the log and joining transcripts. Each result is checked
// against what the others say of the same text.
#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "base/transcript.hpp"
#include "fuzz.hpp"

using namespace kw;

namespace {

// Bytes under 0x20 and 0x7f are caught one by one. U+0085, U+2028 and U+2029 consist only of bytes
// from 0x80 up, which pass that loop, so they are searched for as whole sequences.
bool holds_no_line_break_or_control(std::string_view line) {
  for (const char c : line) {
    // Where char is signed, a byte such as 0xE2 is negative and would count as under 0x20 without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  for (const std::string_view breaks : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    if (line.find(breaks) != std::string_view::npos) return false;
  return true;
}

// Needs valid UTF-8, since the first check fails on anything else; n may be larger than the number
// of characters.
void check_valid_text(std::string_view text, std::size_t n) {
  const auto chars = text::decode(text);
  fuzz::check(chars.has_value(), "valid text decodes");
  fuzz::check(text::char_count(text) == chars->size(), "the count is the number of scalar values");
  std::string encoded;
  for (const char32_t c : *chars) text::append_utf8(encoded, c);
  fuzz::check(encoded == text, "the scalar values encode back to the text");
  const auto units = text::to_utf16(text);
  fuzz::check(units && text::from_utf16(*units) == text, "UTF-16 converts back to the text");

  const auto first = text::first_chars(text, n), last = text::last_chars(text, n);
  // A cut longer than the text gives the whole text: 5 characters with n = 16 expect 5, and n = 0
  // expects two empty cuts.
  const auto expected = std::min(n, chars->size());
  fuzz::check(text::is_valid_utf8(first) && text::char_count(first) == expected, "the first characters are whole");
  fuzz::check(text::is_valid_utf8(last) && text::char_count(last) == expected, "the last characters are whole");
  fuzz::check(text.starts_with(first) && text.ends_with(last), "the cuts come from the text's ends");
  // With n past the end, first is the whole text, so the offset has to be the text's size in
  // bytes.
  fuzz::check(text::byte_offset_of_char(text, n) == first.size(), "the offset of a character ends the first ones");

  const auto trimmed = text::trim(text);
  fuzz::check(text::is_valid_utf8(trimmed) && text.find(trimmed) != std::string_view::npos, "trimming cuts whole text");
  // Text that is all white trims to nothing, and front() and back() may not be called on an empty
  // string.
  if (const auto inside = text::decode(trimmed); inside && !inside->empty()) {
    fuzz::check(!text::is_white_space(inside->front()) && !text::is_white_space(inside->back()),
                "nothing white is left at either end");
    fuzz::check(!text::ends_with_white_space(trimmed), "a trimmed text does not end white");
  }

  // The cut is counted in characters but half.size() is in bytes, so the rest starts on a
  // character boundary: 5 characters split into 2 and 3. The check below leaves room for a
  // separator between the halves.
  const auto half = text::first_chars(text, chars->size() / 2);
  const std::string joined = join_transcript(half, text.substr(half.size()));
  fuzz::check(joined.starts_with(half) && joined.ends_with(text.substr(half.size())), "a join keeps both texts");
  const auto payload = transcript_payload(text, half, n);
  // The length is in characters, not bytes, and covers the whole text whatever half and n are.
  fuzz::check(payload.final_len == chars->size(), "the payload counts the final text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::text_of(data, size);
  const bool valid = text::is_valid_utf8(bytes);
  const std::string lossy = text::decode_lossy(bytes);
  fuzz::check(text::is_valid_utf8(lossy), "lossy decoding gives valid text");
  // Reads as "if valid, then equal"; for invalid bytes only the validity of the lossy text is
  // checked.
  fuzz::check(!valid || lossy == bytes, "valid text decodes to itself");
  fuzz::check(text::decode(bytes).has_value() == valid, "decoding fails exactly on invalid text");
  fuzz::check(text::to_utf16(bytes).has_value() == valid, "UTF-16 conversion fails exactly on invalid text");

  // The second argument follows the input's size and runs from 0 to 299, so inputs of different
  // lengths try different values.
  const std::string line = text::for_log(bytes, size % 300);
  fuzz::check(text::is_valid_utf8(line) && holds_no_line_break_or_control(line), "a log line stays one line");

  // An odd last byte is left out: 5 bytes give 2 units. The bytes are copied because data need not
  // be aligned for char16_t.
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  if (const auto from_units = text::from_utf16(units)) {
    fuzz::check(text::is_valid_utf8(*from_units), "UTF-16 converts to valid text");
    fuzz::check(text::to_utf16(*from_units) == units, "valid UTF-16 converts back to itself");
  }

  // The lossy text is used instead of the raw bytes, so these checks run on every input, valid or
  // not; n runs from 0 to 16.
  check_valid_text(lossy, size % 17);
  return 0;
}
