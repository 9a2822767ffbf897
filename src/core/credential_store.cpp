/*
 * Moves one refresh token between the runtime's tasks and the system's credential store. Each
 * coroutine takes a `Call` first, then hands it to a blocking worker, where the token is converted
 * to or from UTF-16LE bytes and the entry is read, written or removed. Failures end there as log
 * lines and come back as an empty result. The backend, its time bound and the notice are
 * process-wide and guarded by `store_mutex`, which is released before a worker touches the store.
 */
#include "core/credential_store.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/identity.hpp"
#include "platform/backends.hpp"

namespace kw::core {

namespace {

std::mutex store_mutex;
std::shared_ptr<platform::CredentialBackend> chosen_backend;
std::chrono::milliseconds chosen_bound = credential_store_bound;
std::function<void()> not_kept_notice;
bool notice_given = false;

// One operation: the store it uses and the time it must end by.
struct Call {
  // Shared ownership keeps this backend alive until the operation ends, even if
  // `use_credential_backend` installs another one meanwhile.
  std::shared_ptr<platform::CredentialBackend> backend;
  platform::Deadline deadline;
};

// Made when the operation is asked for, so that waiting for a thread of the pool, or for
// the operation before it, counts against its bound.
Call begin_call() {
  std::lock_guard lock(store_mutex);
  // Created on first use and then kept, so later operations share the backend that
  // `open_credential_store` may already have opened.
  if (!chosen_backend) chosen_backend = platform::make_credential_backend();
  return {chosen_backend, std::chrono::steady_clock::now() + chosen_bound};
}

// The flag is set only when a notice is installed, so a failure before that does not use up the
// single call.
void tell_sign_in_not_kept() {
  std::function<void()> notice;
  {
    std::lock_guard lock(store_mutex);
    if (notice_given || !not_kept_notice) return;
    notice_given = true;
    notice = not_kept_notice;
  }
  // Called on a copy after the lock is released: `store_mutex` is not recursive, so a notice that
  // came back into this module would otherwise deadlock.
  notice();
}

std::optional<std::unique_ptr<platform::CredentialEntry>> open_entry(const Call& call) {
  auto entry = call.backend->open(config::credential_service(), credential_user, call.deadline);
  if (!entry) {
    log("[keyring] unavailable: {}", entry.error());
    return std::nullopt;
  }
  return std::move(*entry);
}

std::optional<std::string> load_now(const Call& call) {
  auto entry = open_entry(call);
  if (!entry) return std::nullopt;
  auto blob = (*entry)->read();
  if (!blob) {
    log("[keyring] load failed: {}", blob.error());
    return std::nullopt;
  }
  // No entry is the ordinary signed-out state, so it gives none without a log line.
  if (!*blob) return std::nullopt;
  auto token = decode_credential_blob(**blob);
  if (!token) {
    log("[keyring] load failed: {}", token.error());
    return std::nullopt;
  }
  return std::move(*token);
}

// True when the token was stored.
bool save_now(const Call& call, std::string_view token) {
  // The size limit is the store's rule, checked here so that every backend keeps it.
  auto blob = encode_credential_blob(token);
  if (!blob) {
    log("[keyring] save failed: {}", blob.error());
    return false;
  }
  auto entry = open_entry(call);
  if (!entry) return false;
  if (auto written = (*entry)->write(*blob); !written) {
    log("[keyring] save failed: {}", written.error());
    return false;
  }
  log_line("[keyring] refresh token saved");
  return true;
}

void clear_now(const Call& call) {
  auto entry = open_entry(call);
  if (!entry) return;
  auto removed = (*entry)->remove();
  if (!removed) {
    log("[keyring] delete failed: {}", removed.error());
    return;
  }
  if (*removed) log_line("[keyring] refresh token cleared");
}

}  // namespace

// A null backend makes the next `begin_call` create the system's one again.
void use_credential_backend(std::shared_ptr<platform::CredentialBackend> chosen, std::chrono::milliseconds bound) {
  std::lock_guard lock(store_mutex);
  chosen_backend = std::move(chosen);
  chosen_bound = bound;
  notice_given = false;
}

void on_sign_in_not_kept(std::function<void()> notice) {
  std::lock_guard lock(store_mutex);
  not_kept_notice = std::move(notice);
}

std::expected<platform::Blob, std::string> encode_credential_blob(std::string_view utf8) {
  const auto units = text::to_utf16(utf8);
  if (!units) return std::unexpected("the token is not valid UTF-8");
  // Each UTF-16 unit takes two bytes, so 1,280 units just fit. A character outside the basic plane
  // counts as two units.
  if (2 * units->size() > max_credential_blob) {
    return std::unexpected("the token needs " + std::to_string(2 * units->size()) +
                           " bytes; the credential store holds " + std::to_string(max_credential_blob));
  }
  platform::Blob blob;
  blob.reserve(2 * units->size());
  for (const char16_t unit : *units) {
    // Low byte first whatever the host's byte order: "A" (0x0041) becomes 0x41, 0x00.
    blob.push_back(static_cast<std::uint8_t>(unit & 0xff));
    blob.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return blob;
}

std::expected<std::string, std::string> decode_credential_blob(const platform::Blob& blob) {
  // Checked before pairing, as the halved size would silently drop a last single byte.
  if (blob.size() % 2 != 0) return std::unexpected("the stored blob has an odd length");
  std::u16string units(blob.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  auto text = text::from_utf16(units);
  if (!text) return std::unexpected("the stored blob is not valid UTF-16");
  return std::move(*text);
}

void open_credential_store() {
  const auto call = begin_call();
  (void)call.backend->open(config::credential_service(), credential_user, call.deadline);
}

Task<std::optional<std::string>> load_refresh_token() {
  co_return co_await runtime().run_blocking([call = begin_call()] { return load_now(call); });
}

Task<> save_refresh_token(std::string token) {
  // `token` can be captured by reference because it lives in this coroutine's frame, which stays
  // suspended while the worker uses it.
  const bool saved = co_await runtime().run_blocking([call = begin_call(), &token] { return save_now(call, token); });
  if (!saved) tell_sign_in_not_kept();
}

Task<> clear_refresh_token() {
  co_await runtime().run_blocking([call = begin_call()] { clear_now(call); });
}

}  // namespace kw::core
