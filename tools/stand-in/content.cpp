#include "content.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "interview_text.hpp"

namespace kw::stand_in {

std::vector<std::string> interview_lines() {
  std::vector<std::string> lines;
  std::string_view rest = interview_text;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    if (const auto line = text::trim(rest.substr(0, end)); !line.empty()) lines.emplace_back(line);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return lines;
}

std::string answer_markdown() {
  return R"(## Two pointers over a sorted list

Sort the numbers once, then walk inwards from both ends:

- sorting costs O(n log n);
- the walk is a single pass, O(n);
- no extra memory beyond the sorted copy.

```python
def pair_with_sum(numbers, target):
    values = sorted(numbers)
    low, high = 0, len(values) - 1
    while low < high:
        total = values[low] + values[high]
        if total == target:
            return values[low], values[high]
        if total < target:
            low += 1
        else:
            high -= 1
    return None
```

```mermaid
flowchart LR
    A[Sort] --> B[Two pointers] --> C[Pair found]
```

A hash set gives O(n) time instead, at the cost of O(n) memory.
)";
}

std::string explanation_markdown(std::string_view fragment) {
  return fmt::format(
      "**{}** — in this answer it is the step the rest builds on. Take it away and the two pointers "
      "no longer move towards each other in order, so the walk could miss the pair.\n",
      fragment);
}

std::string solve_markdown(const std::vector<ScreenInfo>& screens, const std::optional<std::string>& mode) {
  std::string out = fmt::format("## {} received\n\n", screens.size() == 1 ? "One screen" : fmt::format("{} screens", screens.size()));
  if (mode) out += fmt::format("Mode: `{}`.\n\n", *mode);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto& s = screens[i];
    if (s.fault.empty())
      out += fmt::format("- screen {}: {}×{} pixels, {} KB of PNG\n", i + 1, s.width, s.height, s.png_bytes / 1024);
    else
      out += fmt::format("- screen {}: unreadable ({})\n", i + 1, s.fault);
  }
  out += "\nThe last screen is the one on the display now; the others were queued before it.\n";
  return out;
}

namespace {

std::string xml_escaped(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string diagram_svg(std::string_view source, std::string_view theme) {
  std::string_view first = text::trim(source.substr(0, std::min(source.find('\n'), source.size())));
  first = text::first_chars(first, 40);
  const bool dark = theme == "dark";
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="360" height="72" viewBox="0 0 360 72">)"
      R"(<rect x="1" y="1" width="358" height="70" rx="10" fill="{}" stroke="{}" stroke-width="2"/>)"
      R"(<text x="180" y="42" font-family="sans-serif" font-size="16" text-anchor="middle" fill="{}">{}</text></svg>)",
      dark ? "#1f2430" : "#f4f6fb", dark ? "#8aa4ff" : "#3d5afe", dark ? "#e8ecf8" : "#1a1f36", xml_escaped(first));
}

std::vector<std::string> word_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
  while (start < text.size()) {
    std::size_t i = start;
    while (i < text.size() && !is_space(text[i])) ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    pieces.emplace_back(text.substr(start, i - start));
    start = i;
  }
  return pieces;
}

std::string stream_event(std::string_view json_object) { return fmt::format("data: {}\n\n", json_object); }

}  // namespace kw::stand_in
