#pragma once
// The tasks between the capture threads and the session's channel: the mixer that joins
// system sound and microphone into one stream, and the forwarder of system sound alone.
#include <cstdint>

#include "audio/chunk.hpp"
#include "base/runtime.hpp"

namespace kw::audio {

// The sum of two samples, compressed above a knee instead of clipped.
std::int16_t mix_samples(std::int16_t a, std::int16_t b);

// Mixes the two sides pair by pair; a side whose partner has not delivered goes out alone
// once it holds over a second of audio or the partner has ended.
Task<> mix_task(AudioReceiver system, AudioReceiver mic, AudioSender out);

// Sends every chunk of system sound on unchanged (Both without a microphone).
Task<> forward_task(AudioReceiver system, AudioSender out);

}  // namespace kw::audio
