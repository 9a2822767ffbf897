#include "core/credential_store.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/identity.hpp"
#include "platform/backends.hpp"

namespace kw::core {

namespace {

std::mutex backend_mutex;
std::shared_ptr<platform::CredentialBackend> chosen_backend;

std::shared_ptr<platform::CredentialBackend> backend() {
  std::lock_guard lock(backend_mutex);
  if (!chosen_backend) chosen_backend = platform::make_credential_backend();
  return chosen_backend;
}

std::optional<std::unique_ptr<platform::CredentialEntry>> open_entry() {
  auto entry = backend()->open(config::credential_service(), credential_user);
  if (!entry) {
    log("[keyring] unavailable: {}", entry.error());
    return std::nullopt;
  }
  return std::move(*entry);
}

}  // namespace

void use_credential_backend(std::shared_ptr<platform::CredentialBackend> chosen) {
  std::lock_guard lock(backend_mutex);
  chosen_backend = std::move(chosen);
}

std::expected<platform::Blob, std::string> encode_credential_blob(std::string_view utf8) {
  const auto units = text::to_utf16(utf8);
  if (!units) return std::unexpected("the token is not valid UTF-8");
  if (2 * units->size() > max_credential_blob) {
    return std::unexpected("the token needs " + std::to_string(2 * units->size()) +
                           " bytes; the credential store holds " + std::to_string(max_credential_blob));
  }
  platform::Blob blob;
  blob.reserve(2 * units->size());
  for (const char16_t unit : *units) {
    blob.push_back(static_cast<std::uint8_t>(unit & 0xff));
    blob.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return blob;
}

std::expected<std::string, std::string> decode_credential_blob(const platform::Blob& blob) {
  if (blob.size() % 2 != 0) return std::unexpected("the stored blob has an odd length");
  std::u16string units(blob.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  auto text = text::from_utf16(units);
  if (!text) return std::unexpected("the stored blob is not valid UTF-16");
  return std::move(*text);
}

void open_credential_store() { (void)backend()->open(config::credential_service(), credential_user); }

std::optional<std::string> load_refresh_token() {
  auto entry = open_entry();
  if (!entry) return std::nullopt;
  auto blob = (*entry)->read();
  if (!blob) {
    log("[keyring] load failed: {}", blob.error());
    return std::nullopt;
  }
  if (!*blob) return std::nullopt;
  auto token = decode_credential_blob(**blob);
  if (!token) {
    log("[keyring] load failed: {}", token.error());
    return std::nullopt;
  }
  return std::move(*token);
}

void save_refresh_token(std::string_view token) {
  // The size limit is the store's rule, checked here so that every backend keeps it.
  auto blob = encode_credential_blob(token);
  if (!blob) {
    log("[keyring] save failed: {}", blob.error());
    return;
  }
  auto entry = open_entry();
  if (!entry) return;
  if (auto written = (*entry)->write(*blob); !written) {
    log("[keyring] save failed: {}", written.error());
    return;
  }
  log_line("[keyring] refresh token saved");
}

void clear_refresh_token() {
  auto entry = open_entry();
  if (!entry) return;
  auto removed = (*entry)->remove();
  if (!removed) {
    log("[keyring] delete failed: {}", removed.error());
    return;
  }
  if (*removed) log_line("[keyring] refresh token cleared");
}

}  // namespace kw::core
