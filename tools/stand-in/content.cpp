/*
 * Produces what the service says and draws: interview lines, fixed or filled-in Markdown, and an
 * SVG diagram laid out by the length of its labels. The functions keep no state, so equal
 * arguments give equal output. word_pieces cuts a finished text for streaming, and its pieces
 * joined together give back that text unchanged.
 */
#include "content.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "interview_text.hpp"

namespace kw::stand_in {

std::vector<std::string> interview_lines() {
  std::vector<std::string> lines;
  std::string_view rest = interview_text;
  while (!rest.empty()) {
    // The last line may have no newline; find then returns npos, and min turns that into the end
    // of the text.
    const auto end = std::min(rest.find('\n'), rest.size());
    if (const auto line = text::trim(rest.substr(0, end)); !line.empty()) lines.emplace_back(line);
    // Skips the newline as well. The limit matters on the last line, where end + 1 would pass the
    // end and remove_prefix would be undefined.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return lines;
}

// The raw string keeps the indentation the Python code depends on. Given the source in the mermaid
// fence, diagram_svg draws three boxes: Sort, Two pointers and Pair found.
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

// The fragment is an argument and not part of the format string, so braces in it are printed as
// they are. Markdown in it is not escaped.
std::string explanation_markdown(std::string_view fragment) {
  return fmt::format(
      "**{}** — in this answer it is the step the rest builds on. Take it away and the two pointers "
      "no longer move towards each other in order, so the walk could miss the pair.\n",
      fragment);
}

// Screens are numbered from 1 in the order given. Sizes are whole kilobytes rounded down, so 2,047
// bytes print as 1 KB and anything under 1,024 as 0 KB.
std::string solve_markdown(const std::vector<ScreenInfo>& screens, const std::optional<std::string>& mode) {
  std::string out = fmt::format("## {} received\n\n", screens.size() == 1 ? "One screen" : fmt::format("{} screens", screens.size()));
  if (mode) out += fmt::format("Mode: `{}`.\n\n", *mode);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto& s = screens[i];
    // A screen with a fault shows the reason in place of its size, since its width and height say
    // nothing then.
    if (s.fault.empty())
      out += fmt::format("- screen {}: {}×{} pixels, {} KB of PNG\n", i + 1, s.width, s.height, s.png_bytes / 1024);
    else
      out += fmt::format("- screen {}: unreadable ({})\n", i + 1, s.fault);
  }
  out += "\nThe last screen is the one on the display now; the others were queued before it.\n";
  return out;
}

namespace {

// Keeps a label from being read as markup inside the SVG. Going character by character means the &
// of an inserted entity is not escaped again: a<b becomes a&lt;b.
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

// The labels of the diagram's nodes ("A[Sort]"), in order, each once; the first line when
// it names none.
std::vector<std::string> node_labels(std::string_view source) {
  std::vector<std::string> labels;
  // Stops at six labels, which bounds the width of the drawing.
  for (std::size_t open = source.find('['); open != std::string_view::npos && labels.size() < 6;
       open = source.find('[', open + 1)) {
    const auto close = source.find(']', open);
    // With no closing bracket after this point, no later label could be complete either.
    if (close == std::string_view::npos) break;
    const std::string label(text::trim(source.substr(open + 1, close - open - 1)));
    if (!label.empty() && std::ranges::find(labels, label) == labels.end()) labels.push_back(label);
  }
  // Guarantees at least one label. An empty source gives one empty label, so the drawing still has
  // a box.
  if (labels.empty())
    labels.emplace_back(text::first_chars(text::trim(source.substr(0, std::min(source.find('\n'), source.size()))), 40));
  return labels;
}

}  // namespace

// Any theme other than "dark" gets the light colours. x is the left edge of the next shape: with
// the labels Sort and Pair, the first box spans 8 to 68, the second 100 to 160, and the image is
// 168 wide.
std::string diagram_svg(std::string_view source, std::string_view theme) {
  const bool dark = theme == "dark";
  const std::string_view fill = dark ? "#1f2430" : "#f4f6fb", stroke = dark ? "#8aa4ff" : "#3d5afe",
                         ink = dark ? "#e8ecf8" : "#1a1f36";
  std::string shapes;
  int x = 8;
  for (const auto& label : node_labels(source)) {
    // x is still 8 only before the first box, so an arrow is drawn between boxes and not ahead of
    // them. Its line takes 24 of the 32 units, and the rest leaves room for the head.
    if (x > 8) {
      shapes += fmt::format(R"svg(<path d="M{} 36h24" stroke="{}" stroke-width="2" marker-end="url(#arrow)"/>)svg", x, stroke);
      x += 32;
    }
    // Allows 9 units a character and 24 for padding, so "Sort" gets 60. It counts characters, not
    // bytes, so that non-ASCII labels do not get boxes too wide for them.
    const int width = 24 + 9 * static_cast<int>(text::char_count(label));
    shapes += fmt::format(R"svg(<rect x="{}" y="14" width="{}" height="44" rx="8" fill="{}" stroke="{}" stroke-width="2"/>)svg"
                          R"svg(<text x="{}" y="41" font-family="sans-serif" font-size="15" text-anchor="middle" fill="{}">{}</text>)svg",
                          x, width, fill, stroke, x + width / 2, ink, xml_escaped(label));
    x += width;
  }
  return fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="72" viewBox="0 0 {0} 72">)svg"
      R"svg(<defs><marker id="arrow" markerWidth="8" markerHeight="8" refX="6" refY="4" orient="auto">)svg"
      R"svg(<path d="M0 0L8 4L0 8z" fill="{1}"/></marker></defs>{2}</svg>)svg",
      x + 8, stroke, shapes);
}

// Each piece is a word with the white space after it: "a b\n c" gives "a ", "b\n " and "c". White
// space at the very start becomes a piece of its own. Every round takes at least one character, so
// the loop ends.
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

}  // namespace kw::stand_in
