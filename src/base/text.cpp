#include "base/text.hpp"

#include <cstdio>

namespace kw::text {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at `s[i]`, or 0 when it is invalid; in that case
// `*subpart` is the length of the maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* subpart) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *subpart = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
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
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    *subpart = k + 1;
  }
  return need + 1;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t sub;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i, &sub);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t sub;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i, &sub);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += sub;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

std::size_t byte_offset_of_char(std::string_view utf8, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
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
  if (total <= n) return utf8;
  return utf8.substr(byte_offset_of_char(utf8, total - n));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0, sub;
  while (begin < utf8.size()) {
    const std::size_t len = sequence_length(utf8, begin, &sub);
    if (len == 0 || !is_white_space(decode_at(utf8, begin, len))) break;
    begin += len;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(utf8[start]))) --start;
    const std::size_t len = sequence_length(utf8, start, &sub);
    if (len != end - start || !is_white_space(decode_at(utf8, start, len))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

bool ends_with_white_space(std::string_view utf8) {
  if (utf8.empty()) return false;
  std::size_t start = utf8.size() - 1, sub;
  while (start > 0 && is_continuation(static_cast<unsigned char>(utf8[start]))) --start;
  const std::size_t len = sequence_length(utf8, start, &sub);
  return len == utf8.size() - start && is_white_space(decode_at(utf8, start, len));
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
  const std::string text = decode_lossy(bytes);
  const std::size_t total = char_count(text);
  const std::string_view shown = first_chars(text, max_chars);
  std::string out;
  out.reserve(shown.size() + 16);
  std::size_t sub;
  for (std::size_t i = 0; i < shown.size();) {
    const std::size_t len = sequence_length(shown, i, &sub);
    const char32_t c = decode_at(shown, i, len);
    i += len;
    switch (c) {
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
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      append_utf8(out, c);
    }
  }
  if (total > max_chars) {
    out += "\u2026 (";
    out += std::to_string(total);
    out += " chars)";
  }
  return out;
}

}  // namespace kw::text
