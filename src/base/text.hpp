#pragma once
// Text helpers shared by every subsystem. "Characters" are Unicode scalar values;
// every function that counts or cuts expects valid UTF-8 unless it says otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kw::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes arbitrary bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view utf8);

// The first / last `n` characters (all of the text when it is shorter).
std::string_view first_chars(std::string_view utf8, std::size_t n);
std::string_view last_chars(std::string_view utf8, std::size_t n);

// Byte offset of character number `index` (the byte length when the text is shorter).
std::size_t byte_offset_of_char(std::string_view utf8, std::size_t index);

bool is_white_space(char32_t c);

// Removes Unicode White_Space from both ends.
std::string_view trim(std::string_view utf8);

// True when the last character is White_Space (false for empty text).
bool ends_with_white_space(std::string_view utf8);

// Appends one scalar value as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Text from the network made safe for a diagnostic line: escaped as inside a JSON string
// (plus DEL, U+0085, U+2028 and U+2029, which end lines too), and cut after `max_chars`
// characters with "… ({} chars)" naming the whole length. Invalid UTF-8 is decoded lossily.
std::string for_log(std::string_view bytes, std::size_t max_chars = 200);

}  // namespace kw::text
