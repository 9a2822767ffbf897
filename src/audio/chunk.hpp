#pragma once
// What capture hands the relay: mono signed 16-bit chunks at 16 kHz, never empty, on one
// unbounded channel per listening session; captures hold clones of the sending end.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/channel.hpp"

namespace kw::audio {

using AudioChunk = std::vector<std::int16_t>;
using AudioSender = Sender<AudioChunk>;
using AudioReceiver = Receiver<AudioChunk>;

inline std::pair<AudioSender, AudioReceiver> audio_channel() { return make_channel<AudioChunk>(); }

}  // namespace kw::audio
