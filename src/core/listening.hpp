#pragma once
// Starting to listen once the service granted a session: the audio channel, the capture of
// the chosen source and the transcription relay.
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "core/app_core.hpp"

namespace kw::core {

// Starts capture and the relay for the session started in `epoch`. A capture failure is
// reported with "relay-error". When a local reset has moved the epoch on meanwhile, nothing
// is stored and whatever was started is stopped again.
Task<> start_listening(AppCore& core, ListeningEpoch epoch);

// Stops a capture on the blocking pool: its threads take a while to end.
Task<> stop_capture_on_pool(audio::AudioCapture capture);

// The relay's base URL: the first "https://" becomes "wss://", then the first "http://"
// "ws://", wherever they stand; nothing else changes.
std::string ws_base(std::string_view base_url);

}  // namespace kw::core
