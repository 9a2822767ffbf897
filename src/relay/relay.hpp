#pragma once
// The transcription relay: one task per listening session that keeps a WebSocket connection
// to the service's /live/transcribe alive, with a back-off between attempts, until its run
// flag is cleared, the audio ends or a connection cannot be attempted. Each connection sends
// the session's audio up and turns the service's transcript frames into the live transcript
// and "transcript" events; it reports the input level every tick and a silent input once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/chunk.hpp"
#include "base/guarded.hpp"
#include "base/listening_epoch.hpp"
#include "base/runtime.hpp"
#include "base/transcript.hpp"
#include "shell/app_handle.hpp"

namespace kw::relay {

// Audio queued while no connection reads it is kept up to this much, the oldest dropped first.
inline constexpr std::size_t max_queued_samples = 60 * 16000;

// Obtains the bearer token for one connection attempt.
using TokenSource = std::function<Task<std::expected<std::string, std::string>>()>;

// The relay's timing; tests shorten it.
struct RelayLimits {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds no_audio_after{15000};
  std::chrono::milliseconds backoff_first{500};
  std::chrono::milliseconds backoff_max{8000};
  std::chrono::milliseconds handshake{10000};  // connect, TLS and upgrade together
  std::chrono::milliseconds closing{10000};    // from a stop to the end, a stuck send or peer included
  std::chrono::milliseconds drain{1000};       // after a failed send: reading what the service sent
  std::chrono::milliseconds idle{20000};       // nothing received: lost; pinged at half of it
  // The wait between attempts; a plain sleep when empty.
  std::function<Task<>(std::chrono::milliseconds)> backoff_wait;
};

// The limits start_listening hands every new relay (the defaults unless a test set others).
RelayLimits default_limits();
void use_default_limits(RelayLimits limits);

// Everything one relay task owns.
struct RelayArgs {
  TokenSource token;
  std::string ws_base;
  std::string device_id;
  std::optional<std::string> language;
  audio::AudioReceiver audio;
  shell::AppHandlePtr app;  // none: nothing is emitted
  Shared<TranscriptState> live_transcript;
  std::shared_ptr<std::atomic<bool>> running;
  // While it is current the relay writes the transcript and emits; afterwards only its last level.
  ListeningEpoch epoch;
  RelayLimits limits;
  // Called with the count of audio messages sent on the connection each time one has been
  // written; empty but for measurements.
  std::function<void(std::uint64_t)> sent_probe;
};

// Runs until the relay ends; emits "level" 0.0 last.
Task<> relay_task(RelayArgs args);

// Starts `relay_task` detached, on a strand of the runtime of its own.
void spawn_relay_task(RelayArgs args);

}  // namespace kw::relay
