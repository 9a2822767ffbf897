#pragma once
// What the stand-in says: the scripted interview, the canned answer and explanation, the
// solve's report on the screens it got, the diagrams it draws, and event streams of them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::stand_in {

// The interviewer's lines, in order.
std::vector<std::string> interview_lines();

// A canned answer: a heading, a list, a highlighted code block and a diagram fence.
std::string answer_markdown();
// A canned explanation that names the passage it explains.
std::string explanation_markdown(std::string_view fragment);

struct ScreenInfo {
  std::size_t png_bytes = 0;
  std::uint32_t width = 0, height = 0;
  std::string fault;  // why the image could not be decoded; empty when it could
};
// The solve's answer: how many screens arrived, and the size of each.
std::string solve_markdown(const std::vector<ScreenInfo>& screens, const std::optional<std::string>& mode);

// A small SVG: the diagram's nodes as boxes in a row, joined by arrows.
std::string diagram_svg(std::string_view source, std::string_view theme);

// The text cut after each run of white space, as a service streams its tokens.
std::vector<std::string> word_pieces(std::string_view text);

}  // namespace kw::stand_in
