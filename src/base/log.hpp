#pragma once
// Diagnostic lines on standard error: one line, one write(2), so that lines from
// different threads never interleave. Each line starts with a bracketed component tag.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kw {

// Writes `line` followed by a line feed with a single write(2).
void log_line(std::string_view line);

// `text` with line feeds and other control characters written as escapes ("\n", "\t",
// "\x1b"), so that it fits on one diagnostic line.
std::string escape_controls(std::string_view text);

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kw
