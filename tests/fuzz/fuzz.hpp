#pragma once
// What every fuzz target shares: the entry point that libFuzzer (or the replay driver) calls
// with one input, the input as text, and a check that stops the run on a broken property so
// that the input is kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kw::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that holds whatever the input; aborting hands the input to libFuzzer.
inline void check(bool holds, const char* property, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property broken: %s\n", where.file_name(), static_cast<unsigned>(where.line()), property);
  std::abort();
}

}  // namespace kw::fuzz
