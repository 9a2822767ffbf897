/*
 * Validates, converts, measures, trims and escapes UTF-8 text. Decoding goes through
 * `sequence_at`, which reads one sequence and says how many bytes to step over even when it is
 * malformed; strict callers stop there, while `decode_lossy` substitutes and goes on. Counting and
 * cutting look only at which bytes are continuation bytes, so they depend on valid input. The
 * functions share no state, and the views returned point into the caller's text.
 */
#include "base/text.hpp"

#include <cstdio>

namespace kw::text {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One well-formed sequence, or the maximal invalid subpart (at least one byte) in its place.
struct Sequence {
  char32_t value = 0;
  // Stays at least 1 even for an invalid byte, so a loop that steps by it always advances.
  std::size_t length = 1;
  bool valid = false;
};

// The sequence that starts at `s[i]`.
Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // Only the second byte has a narrower range. After E0 and F0 the raised minimum rejects overlong
  // forms; after ED the lowered maximum rejects surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence, so it is one invalid
    // byte by itself.
    return {};
  }
  // The mask keeps the lead byte's payload: 5, 4 or 3 bits for one, two or three continuation
  // bytes. E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
  Sequence seq{static_cast<char32_t>(b0 & (0x3F >> need)), 1, false};
  for (std::size_t k = 1; k <= need; ++k) {
    // Cut off by the end of the text, the sequence stays invalid with the length matched so far.
    // The same holds for a wrong byte: in E2 82 41 the length is 2, and 41 is read afresh.
    if (i + k >= s.size()) return seq;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return seq;
    seq.value = (seq.value << 6) | (b & 0x3F);
    seq.length = k + 1;
  }
  seq.valid = true;
  return seq;
}

// The well-formed sequence that ends at `end`, if there is one.
std::optional<Sequence> sequence_before(std::string_view s, std::size_t end) {
  if (end == 0) return std::nullopt;
  // Steps back over at most three continuation bytes to where a lead byte should be.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  const Sequence seq = sequence_at(s, start);
  // The sequence must end exactly at `end`: for 41 80 the search reaches 41, whose length of 1
  // stops short, so the stray 80 is not taken for part of it.
  if (!seq.valid || start + seq.length != end) return std::nullopt;
  return seq;
}

// Calls `each(value)` for every scalar value; false when the bytes are not valid UTF-8.
template <class Each>
bool for_each_scalar(std::string_view bytes, Each each) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    // Values before the bad byte have already been passed to `each`, so callers that collect them
    // drop their partial output on false.
    if (!seq.valid) return false;
    each(seq.value);
    i += seq.length;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return for_each_scalar(bytes, [](char32_t) {});
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      // One replacement stands for the whole invalid subpart, so E2 82 at the end gives one, not
      // two.
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

std::optional<std::u32string> decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  if (!for_each_scalar(bytes, [&](char32_t c) { out += c; })) return std::nullopt;
  return out;
}

std::optional<std::u16string> to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  const bool valid = for_each_scalar(bytes, [&](char32_t c) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F600 leaves 0xF600, whose top ten bits give D83D and low ten bits DE00.
      const char32_t v = c - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  });
  if (!valid) return std::nullopt;
  return out;
}

std::optional<std::string> from_utf16(std::u16string_view units) {
  const auto is_high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto is_low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // falls to the error branch.
    if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  // Each character has exactly one byte that is not a continuation byte.
  for (char c : utf8) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

std::size_t byte_offset_of_char(std::string_view utf8, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // In "aéb", character 2 is at offset 3, because the second byte of "é" is skipped without
    // being counted.
    if (is_continuation(static_cast<unsigned char>(utf8[i]))) continue;
    if (seen == index) return i;
    ++seen;
  }
  return utf8.size();
}

std::string_view first_chars(std::string_view utf8, std::size_t n) {
  return utf8.substr(0, byte_offset_of_char(utf8, n));
}

std::string_view last_chars(std::string_view utf8, std::size_t n) {
  const std::size_t total = char_count(utf8);
  // Also keeps the unsigned `total - n` below from wrapping.
  if (total <= n) return utf8;
  return utf8.substr(byte_offset_of_char(utf8, total - n));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    const Sequence seq = sequence_at(utf8, begin);
    // An invalid byte counts as text, so trimming stops at it and keeps it.
    if (!seq.valid || !is_white_space(seq.value)) break;
    begin += seq.length;
  }
  std::size_t end = utf8.size();
  // Bounded by `begin`, so text that is all white space gives an empty view.
  while (end > begin) {
    const auto seq = sequence_before(utf8, end);
    if (!seq || !is_white_space(seq->value)) break;
    end -= seq->length;
  }
  return utf8.substr(begin, end - begin);
}

bool ends_with_white_space(std::string_view utf8) {
  const auto seq = sequence_before(utf8, utf8.size());
  return seq && is_white_space(seq->value);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string for_log(std::string_view bytes, std::size_t max_chars) {
  // Lossy decoding leaves valid UTF-8, so the strict decode succeeds and the limit can count
  // characters instead of bytes.
  const std::u32string chars = decode(decode_lossy(bytes)).value_or(std::u32string());
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < chars.size() && i < max_chars; ++i) {
    const char32_t c = chars[i];
    switch (c) {
      // Here `continue` moves on to the next character, past the generic escaping below the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) {
      // The largest value escaped here is 0x2029, so six characters and the terminator fit.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      append_utf8(out, c);
    }
  }
  // Counts characters before escaping: 250 with a limit of 200 end in "(250 chars)".
  if (chars.size() > max_chars) out += "\u2026 (" + std::to_string(chars.size()) + " chars)";
  return out;
}

}  // namespace kw::text
