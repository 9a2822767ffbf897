#include "transcription.hpp"

#include <cmath>

#include "base/json.hpp"

namespace kw::stand_in {

namespace {

double rms(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const auto s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string frame(json::Json fields) {
  json::Json out{{"type", "transcript"}};
  out.update(fields);
  return json::write(out);
}

}  // namespace

Interview::Interview(std::vector<std::string> lines) : lines_(std::move(lines)) {}

void Interview::hear(std::span<const std::int16_t> samples) {
  if (completed_ == lines_.size() || rms(samples) <= sound_threshold) return;
  sound_ += samples.size();
  while (sound_ >= samples_per_line && completed_ < lines_.size()) {
    sound_ -= samples_per_line;
    ++completed_;
  }
  if (completed_ == lines_.size()) sound_ = 0;
}

std::string Interview::partial() const {
  if (completed_ == lines_.size()) return {};
  const auto words = words_of(lines_[completed_]);
  const std::size_t shown = words.size() * sound_ / samples_per_line;
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) out += (i ? " " : "") + words[i];
  return out;
}

std::vector<std::string> due_frames(Interview& interview, Feed& feed) {
  auto& delivered = interview.delivered;
  std::vector<std::string> frames;
  // The partial text follows the final text directly, as the service sends it: after a line
  // it needs its blank, or its first word would join the line's last one.
  std::string partial = interview.partial();
  if (!partial.empty() && interview.completed() > 0) partial.insert(0, " ");
  while (delivered < interview.completed()) {
    const bool last = delivered + 1 == interview.completed();
    // Within one connection the final text is one text: its lines need their space.
    json::Json fields{{"finalDelta", (feed.sent_final ? " " : "") + interview.line(delivered)}};
    if (last) fields["partial"] = partial;
    frames.push_back(frame(std::move(fields)));
    feed.sent_final = true;
    feed.partial = last ? partial : "";
    ++delivered;
  }
  if (partial != feed.partial) {
    frames.push_back(frame({{"partial", partial}}));
    feed.partial = partial;
  }
  return frames;
}

}  // namespace kw::stand_in
