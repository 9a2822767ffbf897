#pragma once
// The one text module of the program: UTF-8 validation and decoding, characters and
// White_Space. "Characters" are Unicode scalar values; every function that counts or cuts
// expects valid UTF-8 unless it says otherwise.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes arbitrary bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The scalar values of `bytes`; nullopt when they are not valid UTF-8.
std::optional<std::u32string> decode(std::string_view bytes);

// UTF-16 code units of `bytes`, surrogate pairs above U+FFFF; nullopt when not valid UTF-8.
std::optional<std::u16string> to_utf16(std::string_view bytes);
// UTF-8 of UTF-16 code units; nullopt on a surrogate without its partner.
std::optional<std::string> from_utf16(std::u16string_view units);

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
