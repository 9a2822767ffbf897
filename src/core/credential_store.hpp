#pragma once
// The refresh token kept across runs in the system's credential store: one entry whose
// service name is the application identifier and whose user name is "refresh-token".
// The blob is the token in UTF-16LE without a terminating zero, at most 2,560 bytes.
// None of these operations fails towards its caller: failures become "[keyring]" lines.
// Each runs on the runtime's blocking pool and gives up at `credential_store_bound`: many
// desktops have no keyring at all, or one that never answers, and neither may hold up a
// sign-in, a token refresh or Quit.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "platform/credential_backend.hpp"

namespace kw::core {

inline constexpr std::string_view credential_user = "refresh-token";
inline constexpr std::size_t max_credential_blob = 2560;

// How long one operation may take, opening the store included.
inline constexpr std::chrono::seconds credential_store_bound{5};

// Opens the store ahead of its first use, which then finds it open; a failure is left for
// that use to report. Blocks for the bound at most (start-up runs it on the blocking pool).
void open_credential_store();

Task<std::optional<std::string>> load_refresh_token();
Task<> save_refresh_token(std::string token);
Task<> clear_refresh_token();

// Called once, the first time a refresh token could not be saved: the sign-in of this run
// will not be kept for the next start. Called on a worker of the runtime.
void on_sign_in_not_kept(std::function<void()> notice);

// Replaces the store used from now on, and the bound of its operations (tests use the
// in-memory double, and short bounds); the notice may be given again.
void use_credential_backend(std::shared_ptr<platform::CredentialBackend> backend,
                            std::chrono::milliseconds bound = credential_store_bound);

// The blob rules.
std::expected<platform::Blob, std::string> encode_credential_blob(std::string_view utf8);
std::expected<std::string, std::string> decode_credential_blob(const platform::Blob& blob);

}  // namespace kw::core
