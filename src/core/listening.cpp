#include "core/listening.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "core/events.hpp"
#include "core/tokens.hpp"
#include "relay/relay.hpp"

namespace kw::core {

namespace {

using RunFlag = std::shared_ptr<std::atomic<bool>>;

// `from` in any case: a URL's scheme is, and "HTTPS://" must reach the relay as "wss://".
void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto found = std::ranges::search(text, from, {}, lower);
  if (!found.empty()) text.replace(found.begin(), found.end(), to);
}

// Moves `value` into the cell while the epoch is still current (checked under the cell's
// lock, so a reset that advanced it takes whatever was stored before). What the cell held
// comes back in `replaced`. False when the epoch moved on: `value` is left with the caller.
template <class T>
bool store_if_current(Guarded<std::optional<T>>& cell, const ListeningEpoch& epoch, T& value,
                      std::optional<T>& replaced) {
  auto held = cell.lock();
  if (!epoch.current()) return false;
  if (*held) replaced.emplace(std::move(**held));  // captures move but do not assign
  held->reset();
  held->emplace(std::move(value));
  return true;
}

// A reconnect while the refresh fails goes on with the token held: the relay ends only
// once the sign-in is gone.
relay::TokenSource token_source(AppCore& core) {
  return [access = token_access(core)]() { return access_token_or_held(access); };
}

}  // namespace

Task<> stop_capture_on_pool(audio::AudioCapture capture) {
  // Only a reference goes to the pool: the capture stays in this frame for the whole wait.
  co_await runtime().run_blocking([&capture] { audio::stop_capture(std::move(capture)); });
}

std::string ws_base(std::string_view base_url) {
  std::string out(base_url);
  replace_first(out, "https://", "wss://");
  replace_first(out, "http://", "ws://");
  return out;
}

Task<> start_listening(AppCore& core, ListeningEpoch epoch) {
  auto [tx, rx] = audio::audio_channel(relay::max_queued_samples);
  std::optional<audio::AudioSender> old_tx;
  audio::AudioSender stored_tx = tx;
  if (!store_if_current(core.audio_tx, epoch, stored_tx, old_tx)) co_return;
  old_tx.reset();

  const audio::AudioSource source = core.audio_source.get();
  auto started = co_await runtime().run_blocking([source, &tx] { return audio::start_capture(source, tx); });
  tx = {};  // the channel belongs to audio_tx and the capture now
  if (!started) {
    log("[relay] audio capture FAILED: {}", started.error());
    if (epoch.current()) emit(core, "relay-error", started.error());
    co_return;
  }
  log("[relay] audio capture started (source={})", audio::audio_source_name(source));
  std::optional<audio::AudioCapture> replaced;
  if (!store_if_current(core.audio_capture, epoch, *started, replaced)) {
    co_await stop_capture_on_pool(std::move(*started));
    co_return;
  }
  if (replaced) co_await stop_capture_on_pool(std::move(*replaced));

  auto running = std::make_shared<std::atomic<bool>>(true);
  std::optional<RunFlag> replaced_flag;
  RunFlag stored_flag = running;
  if (!store_if_current(core.relay_running, epoch, stored_flag, replaced_flag)) co_return;  // the reset stops the capture
  if (replaced_flag) (*replaced_flag)->store(false);

  relay::RelayArgs args{
      .token = token_source(core),
      .ws_base = ws_base(core.base_url),
      .device_id = core.device_id,
      .language = std::nullopt,
      .audio = std::move(rx),
      .app = nullptr,
      .live_transcript = core.live_transcript,
      .running = std::move(running),
      .epoch = epoch,
      .limits = relay::default_limits(),
      .sent_probe = {},
  };
  {
    auto handle = core.app_handle.lock();
    args.app = *handle;
    args.language = core.answer_language.get();  // nested inside app_handle
  }
  relay::spawn_relay_task(std::move(args));
}

}  // namespace kw::core
