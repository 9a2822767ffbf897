#pragma once
// The refresh token kept across runs in the system's credential store: one entry whose
// service name is the application identifier and whose user name is "refresh-token".
// The blob is the token in UTF-16LE without a terminating zero, at most 2,560 bytes.
// None of these operations fails towards its caller: failures become "[keyring]" lines.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_backend.hpp"

namespace kw::core {

inline constexpr std::string_view credential_user = "refresh-token";
inline constexpr std::size_t max_credential_blob = 2560;

// Opens the store ahead of its first use, which then finds it open; a failure is left for
// that use to report.
void open_credential_store();

std::optional<std::string> load_refresh_token();
void save_refresh_token(std::string_view token);
void clear_refresh_token();

// Replaces the store used from now on (tests use the in-memory double).
void use_credential_backend(std::shared_ptr<platform::CredentialBackend> backend);

// The blob rules.
std::expected<platform::Blob, std::string> encode_credential_blob(std::string_view utf8);
std::expected<std::string, std::string> decode_credential_blob(const platform::Blob& blob);

}  // namespace kw::core
