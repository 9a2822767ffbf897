#pragma once
// What capture hands the relay: mono signed 16-bit chunks at 16 kHz, never empty, on one
// channel per listening session; captures hold clones of the sending end.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/channel.hpp"

namespace kw::audio {

using AudioChunk = std::vector<std::int16_t>;
using AudioSender = Sender<AudioChunk>;
using AudioReceiver = Receiver<AudioChunk>;

inline std::pair<AudioSender, AudioReceiver> audio_channel() { return make_channel<AudioChunk>(); }

// A channel that keeps at most `max_samples` queued, dropping the oldest chunks beyond it.
inline std::pair<AudioSender, AudioReceiver> audio_channel(std::size_t max_samples) {
  return make_channel<AudioChunk>(max_samples, [](const AudioChunk& chunk) { return chunk.size(); });
}

}  // namespace kw::audio
