#pragma once
// The one shared state of the native side, built once at start-up and alive until the
// process ends. Each mutable part has its own lock or is atomic; tasks that outlive a
// command keep shared references to the cells they need.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "base/guarded.hpp"
#include "base/listening_epoch.hpp"
#include "base/transcript.hpp"
#include "core/active_flag.hpp"
#include "core/async_mutex.hpp"
#include "core/http/client.hpp"
#include "core/records.hpp"
#include "core/session_record.hpp"
#include "core/shot_queue.hpp"
#include "core/tokens.hpp"
#include "shell/app_handle.hpp"

namespace kw::core {

struct AppCore {
  std::shared_ptr<http::Client> api_client;  // the one HTTP client; fixed after construction
  std::string base_url;   // fixed after construction
  std::string device_id;  // fixed after construction
  TokenCell tokens = make_shared_cell<std::optional<TokenSet>>();  // none = signed out
  // Held across a token refresh: one refresh at a time.
  std::shared_ptr<AsyncMutex> refresh_lock = std::make_shared<AsyncMutex>(runtime().executor());

  // Empty until the set-up hook attaches the shell; events are dropped until then.
  Guarded<shell::AppHandlePtr> app_handle;
  Guarded<std::optional<SessionRecord>> active_session;

  Shared<std::optional<ActiveFlag>> answer_slot = make_shared_cell<std::optional<ActiveFlag>>();
  Shared<std::optional<ActiveFlag>> explain_slot = make_shared_cell<std::optional<ActiveFlag>>();
  std::shared_ptr<std::atomic<bool>> answer_busy = std::make_shared<std::atomic<bool>>(false);
  Shared<std::optional<AnswerRequest>> pending_answer = make_shared_cell<std::optional<AnswerRequest>>();
  Guarded<std::optional<audio::AudioCapture>> audio_capture;
  Guarded<std::optional<std::shared_ptr<std::atomic<bool>>>> relay_running;
  Shared<TranscriptState> live_transcript = make_shared_cell<TranscriptState>();
  Guarded<std::optional<std::string>> answer_language;
  Guarded<std::optional<audio::AudioSender>> audio_tx;
  ShotQueueCell shot_queue = make_shared_cell<ShotQueue>();
  std::shared_ptr<std::atomic<std::uint64_t>> next_shot_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  Guarded<audio::AudioSource> audio_source{audio::AudioSource::Both};
  // Advanced first by every local reset: a start, relay or heartbeat of an earlier session
  // stores, writes and emits nothing once it has moved on.
  EpochCounter listening_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Builds the shared state: HTTP client, base URL, device identifier and empty cells.
// Throws when the HTTP client cannot be built (a fatal start-up error).
std::unique_ptr<AppCore> app_core_new();

// Stores the shell's application handle, releasing any handle held before.
void attach_app(AppCore& core, shell::AppHandlePtr handle);

// A stored identifier longer than this is not sent as a header: it is replaced.
inline constexpr std::size_t max_device_id_bytes = 256;

// At most this much of the file is read: an identifier with room for white space around it.
inline constexpr std::size_t max_device_id_file_bytes = 4096;

// The device identifier from `file`, or a new one written there (a failed write is ignored).
// A file that cannot be read, is larger than an identifier can be, is not UTF-8 or holds an
// identifier that cannot be sent as a header value is replaced; something other than a
// regular file in its place, a link included, is neither read nor written and gives a new
// identifier for this run only. Each is logged.
std::string load_or_create_device_id(const std::filesystem::path& file);

// COMPUTERNAME, else the host name, else "Windows PC". Read anew on every call.
std::string device_name();

// The service's base URL: KW_BASE_URL exactly as found, else the built-in origin.
std::string base_url_from_environment();

}  // namespace kw::core
