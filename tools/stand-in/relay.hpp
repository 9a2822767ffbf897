#pragma once
// The stand-in's end of the transcription relay: one peer per connection, which turns the
// audio it hears into the session's interview lines and reports what the connection carried.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stand_in.hpp"
#include "support/fake_relay.hpp"
#include "transcription.hpp"

namespace kw::stand_in {

// Which levels of the input deserve a line, one level (the peak of a second of audio, in
// dBFS) at a time: the first, then one that moved a clear step from the last line's, but not
// within ten seconds of audio after that line. A steady input so prints once, and a changing
// one at most every ten seconds.
class LevelLines {
 public:
  static constexpr double step_db = 10;
  static constexpr std::size_t quiet_seconds = 10;
  bool due(double level_db);

 private:
  std::optional<double> last_;
  std::size_t seconds_since_ = 0;
};

// The interview of one listening session, shared by its relay connections.
struct LiveInterview {
  explicit LiveInterview(std::vector<std::string> lines) : interview(std::move(lines)) {}
  std::mutex mutex;
  Interview interview;
};

class RelayListener : public test::RelayPeer {
 public:
  RelayListener(std::shared_ptr<LiveInterview> interview, std::size_t number, Print print);

  std::vector<std::string> heard(const test::RelayMessage& message) override;
  void ended() override;

 private:
  std::shared_ptr<LiveInterview> interview_;
  std::size_t number_;
  Print print_;
  Feed feed_;
  std::size_t messages_ = 0;
  std::size_t samples_ = 0;
  std::size_t next_level_at_ = 16000;  // the level is taken over each second of audio
  std::int16_t peak_ = 0;
  LevelLines level_lines_;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

}  // namespace kw::stand_in
