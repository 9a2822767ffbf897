#include "core/credential_store.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/identity.hpp"

namespace kw::core {

namespace {

std::mutex backend_mutex;
std::shared_ptr<platform::CredentialBackend> chosen_backend;

std::shared_ptr<platform::CredentialBackend> backend() {
  std::lock_guard lock(backend_mutex);
  if (!chosen_backend) chosen_backend = platform::make_system_credential_backend();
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

void put_unit(platform::Blob& blob, char16_t unit) {
  blob.push_back(static_cast<std::uint8_t>(unit & 0xff));
  blob.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Decodes one UTF-8 scalar value at `pos` of valid UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos++]);
  if (lead < 0x80) return lead;
  const int extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
  char32_t c = lead & (0x3f >> extra);
  for (int i = 0; i < extra; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos++]) & 0x3f);
  return c;
}

}  // namespace

void use_credential_backend(std::shared_ptr<platform::CredentialBackend> chosen) {
  std::lock_guard lock(backend_mutex);
  chosen_backend = std::move(chosen);
}

std::expected<platform::Blob, std::string> encode_credential_blob(std::string_view utf8) {
  if (!text::is_valid_utf8(utf8)) return std::unexpected("the token is not valid UTF-8");
  platform::Blob blob;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = next_scalar(utf8, pos);
    if (c < 0x10000) {
      put_unit(blob, static_cast<char16_t>(c));
    } else {
      const char32_t v = c - 0x10000;
      put_unit(blob, static_cast<char16_t>(0xd800 + (v >> 10)));
      put_unit(blob, static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
    }
  }
  if (blob.size() > max_credential_blob) {
    return std::unexpected("the token needs " + std::to_string(blob.size()) + " bytes; the credential store holds " +
                           std::to_string(max_credential_blob));
  }
  return blob;
}

std::expected<std::string, std::string> decode_credential_blob(const platform::Blob& blob) {
  if (blob.size() % 2 != 0) return std::unexpected("the stored blob has an odd length");
  std::string out;
  const auto unit = [&](std::size_t i) { return static_cast<char16_t>(blob[2 * i] | (blob[2 * i + 1] << 8)); };
  const std::size_t units = blob.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
      text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      return std::unexpected("the stored blob is not valid UTF-16");
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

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
