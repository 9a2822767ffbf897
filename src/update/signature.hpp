#pragma once
// Minisign signatures of update packages, checked with libsodium: Ed25519 over the package
// ("Ed") or over its BLAKE2b-512 digest ("ED"), a global signature over the signature and
// the trusted comment, and a trusted comment that names the release it was made for.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kw::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configured key: standard base64 of the key file's text, a comment line and the key
// line (base64 of "Ed", the key id and the Ed25519 key).
std::expected<PublicKey, std::string> read_public_key(std::string_view settings_pubkey);

// The key file's text itself.
std::expected<PublicKey, std::string> parse_public_key(std::string_view key_file_text);

// Verifies `package` against the signature file's text. The trusted comment must name the
// `version:` and `platform:` the manifest offered, so that a package signed for an older
// release or another platform cannot pass for this one.
std::expected<void, std::string> verify_package(std::string_view package, std::string_view signature_file,
                                                const PublicKey& key, std::string_view version,
                                                std::string_view platform);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace kw::update
