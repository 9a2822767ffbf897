#include "core/audio_source.hpp"

#include "base/log.hpp"
#include "core/events.hpp"

namespace kw::core {

namespace {

using audio::AudioCapture;
using audio::AudioSource;

void stop_running_capture(AppCore& core) {
  auto cell = core.audio_capture.lock();
  if (!*cell) return;
  AudioCapture old = std::move(**cell);
  cell->reset();
  audio::stop_capture(std::move(old));  // with the cell still locked
}

// Stores the new capture unless the session it was started for has ended meanwhile (its
// audio channel is no longer the one in `audio_tx`); that capture is handed back to be
// stopped. A capture another caller stored meanwhile is dropped, after the cell is unlocked.
std::optional<AudioCapture> store_capture(AppCore& core, AudioCapture capture, const audio::AudioSender& session_tx) {
  std::optional<AudioCapture> replaced;
  auto cell = core.audio_capture.lock();
  {
    auto current_tx = core.audio_tx.lock();
    if (!*current_tx || !(*current_tx)->same_channel(session_tx)) return std::optional<AudioCapture>(std::move(capture));
  }
  if (*cell) replaced.emplace(std::move(**cell));
  cell->reset();
  cell->emplace(std::move(capture));
  return std::nullopt;
}

void swap_capture(AppCore& core, AudioSource source, const audio::AudioSender& tx) {
  stop_running_capture(core);
  auto started = audio::start_capture(source, tx);
  if (!started) {
    log("[relay] audio capture swap FAILED: {}", started.error());
    emit(core, "relay-error", started.error());
    return;
  }
  log("[relay] audio capture swapped (source={})", audio::audio_source_name(source));
  if (auto orphan = store_capture(core, std::move(*started), tx)) audio::stop_capture(std::move(*orphan));
}

}  // namespace

Task<std::expected<void, std::string>> set_audio_source(AppCore& core, std::string source) {
  const AudioSource chosen = audio::parse_audio_source(source);
  log("[audio] source set to {}", audio::audio_source_name(chosen));
  core.audio_source.set(chosen);
  std::optional<audio::AudioSender> tx = core.audio_tx.get();
  if (!tx) co_return std::expected<void, std::string>{};  // not listening: the next start uses it
  // Starting and stopping capture block until the threads have reported or ended.
  // Only references are captured: the sender stays in this frame for the whole wait.
  const auto swap = [&core, chosen, &session_tx = *tx] { swap_capture(core, chosen, session_tx); };
  co_await runtime().run_blocking(swap);
  co_return std::expected<void, std::string>{};
}

}  // namespace kw::core
