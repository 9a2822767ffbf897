#pragma once
// The stand-in's transcription, without recognition: every two seconds of received sound
// above a level threshold bring the next line of the scripted interview, shown word by word
// as partial text on the way and then as final text; after the last line nothing more comes.
// The level is that of a whole audio message, which counts as sound or silence as a whole. The interview belongs to the listening
// session and so outlives relay connections: a line completed while no connection could
// carry it goes out on the next one.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kw::stand_in {

// Sound at or below this RMS (-40 dBFS) counts as silence.
inline constexpr double sound_threshold = 327.68;
inline constexpr std::size_t samples_per_line = 2 * 16000;

class Interview {
 public:
  explicit Interview(std::vector<std::string> lines);

  // The samples of one audio message.
  void hear(std::span<const std::int16_t> samples);

  std::size_t completed() const { return completed_; }
  // Lines whose final text has gone out, over any connection.
  std::size_t delivered = 0;
  std::size_t size() const { return lines_.size(); }
  const std::string& line(std::size_t i) const { return lines_[i]; }
  // The first words of the line under way, as many as its share of sound so far.
  std::string partial() const;

 private:
  std::vector<std::string> lines_;
  std::size_t completed_ = 0;
  std::size_t sound_ = 0;  // samples above the threshold toward the next line
};

// What one relay connection has carried of the interview.
struct Feed {
  bool sent_final = false;
  std::string partial;
};

// The frames due on a connection: the final text of each line completed and not yet
// delivered, then the partial text when it changed.
std::vector<std::string> due_frames(Interview& interview, Feed& feed);

}  // namespace kw::stand_in
