#pragma once
// The hostile reply that once overflowed the stack: an unknown key holding arrays nested
// `levels` deep, with known keys after it, as one JSON object.
#include <cstddef>
#include <string>
#include <string_view>

namespace kw::test {

inline std::string nested_under_unknown_key(std::size_t levels, std::string_view known_keys = R"("delta":"d")") {
  std::string text = R"({"x":)";
  text.append(levels, '[');
  text.append(levels, ']');
  text += ',';
  text += known_keys;
  text += '}';
  return text;
}

}  // namespace kw::test
