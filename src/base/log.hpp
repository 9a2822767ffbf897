#pragma once
// Diagnostic lines on standard error: one line, one write(2), so that lines from
// different threads never interleave. Each line starts with a bracketed component tag.
#include <fmt/format.h>

#include <string_view>

namespace kw {

// Writes `line` followed by a line feed with a single write(2).
void log_line(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kw
