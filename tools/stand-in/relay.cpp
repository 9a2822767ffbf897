/*
 * Turns the audio of one relay connection into interview frames and log lines. Each binary message
 * is copied into 16-bit samples, adds to the connection's totals and peak level, and then advances
 * the interview, which other connections of the same session share under its mutex; due_frames
 * picks the reply from it and this connection's own feed. Text messages and empty ones yield no
 * frames and count for nothing.
 */
#include "relay.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace kw::stand_in {

// Counts calls as seconds, so it expects one call per second of audio. After a line at -40, a
// steady -25 is held back until the tenth call, then printed.
bool LevelLines::due(double level_db) {
  ++seconds_since_;
  if (last_ && (std::abs(level_db - *last_) < step_db || seconds_since_ < quiet_seconds)) return false;
  last_ = level_db;
  seconds_since_ = 0;
  return true;
}

RelayListener::RelayListener(std::shared_ptr<LiveInterview> interview, std::size_t number, Print print)
    : interview_(std::move(interview)), number_(number), print_(std::move(print)) {
  print_(fmt::format("[stand-in] relay: connection {} open", number_));
}

std::vector<std::string> RelayListener::heard(const test::RelayMessage& message) {
  if (!message.binary) {
    print_(fmt::format("[stand-in] wrong request: relay connection {}: a text message (the client sends audio only)",
                       number_));
    return {};
  }
  if (message.payload.empty()) {
    print_(fmt::format("[stand-in] relay: connection {}: end of audio", number_));
    return {};
  }
  if (message.payload.size() % 2 != 0)
    print_(fmt::format("[stand-in] wrong request: relay connection {}: an audio message of {} bytes (2 a sample)",
                       number_, message.payload.size()));
  std::vector<std::int16_t> samples(message.payload.size() / 2);
  std::memcpy(samples.data(), message.payload.data(), samples.size() * 2);
  ++messages_;
  samples_ += samples.size();
  // The absolute value of -32768 does not fit 16 bits, so it counts as 32767.
  for (const auto s : samples) peak_ = std::max<std::int16_t>(peak_, s == -32768 ? 32767 : static_cast<std::int16_t>(std::abs(s)));
  if (samples_ >= next_level_at_) {
    next_level_at_ += 16000;
    // A peak of 16384 gives about -6 dBFS; silence gets -99, as log10(0) is minus infinity.
    const double level = peak_ > 0 ? 20 * std::log10(peak_ / 32768.0) : -99.0;
    if (level_lines_.due(level))
      print_(fmt::format("[stand-in] relay: connection {}: input level {:.0f} dBFS at its peak", number_, level));
    peak_ = 0;
  }
  std::lock_guard lock(interview_->mutex);
  auto& interview = interview_->interview;
  const auto before = interview.delivered;
  interview.hear(samples);
  auto frames = due_frames(interview, feed_);
  for (auto line = before; line < interview.delivered; ++line)
    print_(fmt::format("[stand-in] relay: connection {}: line {} of {}: \"{}\"", number_, line + 1, interview.size(),
                       interview.line(line)));
  return frames;
}

void RelayListener::ended() {
  const auto lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
  print_(fmt::format("[stand-in] relay: connection {} closed after {:.1f} s: {} audio messages, {:.1f} s of audio",
                     number_, lasted, messages_, static_cast<double>(samples_) / 16000));
}

}  // namespace kw::stand_in
