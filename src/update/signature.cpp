/*
 * Turns the configured key text into a PublicKey and checks a package against the four lines of a
 * signature file. verify_package first settles the layout, sizes, algorithm and key id, then
 * checks the package signature, then the global signature, and last the version and platform named
 * in the trusted comment. Those fields are read only once the global signature has matched, so
 * their text is vouched for by the key. The first failure ends the check and comes back as text.
 */
#include "update/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/shared_library.hpp"

namespace kw::update {

namespace {

// Algorithm, key id and Ed25519 signature, 74 bytes in all. decode_line insists on exactly this
// size, which keeps the fixed offsets 2 and 10 in verify_package within the buffer.
constexpr std::size_t signature_bytes = 2 + 8 + 64;
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Lines without their "\n" (and a "\r" before it).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b": a final newline adds no empty line, but a blank line in the
  // middle is kept, so line numbers stay true. The views point into the caller's text, which must
  // outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // npos + 1 wraps to 0, so without this break an unterminated last line would be pushed again
    // for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::vector<unsigned char>, std::string> decode_line(std::string_view line, std::string_view what,
                                                                   std::size_t size) {
  auto bytes = base64::decode(line);
  if (!bytes) return fail(fmt::format("the {} is not base64", what));
  if (bytes->size() != size) return fail(fmt::format("the {} has {} bytes instead of {}", what, bytes->size(), size));
  return std::move(*bytes);
}

// The value of the first "name:value" field of the trusted comment.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    // With no blank left, find_first_of gives npos, the largest size, and min turns it into the
    // end of the comment.
    const auto end = std::min(comment.find_first_of(" \t"), comment.size());
    const auto field = comment.substr(0, end);
    // The size test comes first so that the index is valid. For "version", the field
    // "version:1.2.0" matches and "versions:1" does not; "version:" gives an empty value, not
    // none.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return field.substr(name.size() + 1);
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

// Compares plain text, not version order: "1.2" does not pass for "1.2.0".
std::expected<void, std::string> check_field(std::string_view comment, std::string_view name, std::string_view want) {
  const auto got = comment_field(comment, name);
  if (!got) return fail(fmt::format("the signature's trusted comment names no {}", name));
  if (*got != want) return fail(fmt::format("the signature is for {} {}, not {}", name, *got, want));
  return {};
}

// libsodium, opened and set up at the first package check rather than with the program.
#define KW_SODIUM_FUNCTIONS(X) \
  X(crypto_generichash) \
  X(crypto_sign_verify_detached) \
  X(sodium_init)

// The same list expands here and in bind_all, so a function added to it reaches both.
struct Sodium {
  KW_SODIUM_FUNCTIONS(KW_LIBRARY_POINTER)
};

void bind_all(base::SharedLibrary& library, Sodium& table) { KW_SODIUM_FUNCTIONS(KW_LIBRARY_BIND) }

std::expected<const Sodium*, std::string> sodium() {
  // Initialised once, even with several threads calling. A failure is kept as well, so a library
  // that could not be opened is not tried again in this process.
  static const auto ready = []() -> std::expected<const Sodium*, std::string> {
    auto table = base::library_table("libsodium.so.23", bind_all);
    // sodium_init returns 1 when the library was already set up, so only a negative result counts
    // as failure.
    if (table && (*table)->sodium_init() < 0) return std::unexpected(std::string("libsodium cannot be set up"));
    return table;
  }();
  return ready;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view key_file_text) {
  const auto lines = lines_of(key_file_text);
  if (lines.size() < 2) return fail("the update public key has no key line");
  auto bytes = base64::decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The size is tested before the bytes
  // are indexed. The comment line above the key is not looked at.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("the update public key is not a minisign Ed25519 key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view settings_pubkey) {
  const auto text = base64::decode(settings_pubkey);
  if (!text) return fail("the update public key is not base64");
  // The outer base64 is undone here, the key line's own in parse_public_key. The view borrows
  // `text`, which lasts through the call, and the result holds copies.
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<void, std::string> verify_package(std::string_view package, std::string_view signature_file,
                                                const PublicKey& key, std::string_view version,
                                                std::string_view platform) {
  const auto library = sodium();
  if (!library) return fail(library.error());
  const Sodium& lib = **library;
  const auto lines = lines_of(signature_file);
  if (lines.empty() || !lines[0].starts_with(untrusted_prefix)) return fail("the signature has no untrusted comment line");
  if (lines.size() < 2 || lines[1].empty()) return fail("the signature has no signature line");
  if (lines.size() < 3 || !lines[2].starts_with(trusted_prefix)) return fail("the signature has no trusted comment line");
  // Each length test guards the index beside it. Lines after the fourth are ignored.
  if (lines.size() < 4 || lines[3].empty()) return fail("the signature has no global signature line");

  auto sig = decode_line(lines[1], "signature line", signature_bytes);
  if (!sig) return fail(sig.error());
  const std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return fail(fmt::format("the signature's algorithm {:02x}{:02x} is unknown", (*sig)[0], (*sig)[1]));
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(sig->begin() + 2, 8, key_id.begin());
  // The id is only a label that allows a clearer message for a wrong key; a matching id proves
  // nothing until the signature verifies.
  if (key_id != key.key_id)
    return fail(fmt::format("the package was signed with key {}, not with the update key {}", key_id_text(key_id),
                            key_id_text(key.key_id)));
  // Points into the buffer of `sig`, which must stay alive and unchanged until signed_part has
  // been built.
  const unsigned char* signature = sig->data() + 10;

  const auto* data = reinterpret_cast<const unsigned char*>(package.data());
  int verified = -1;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // An unkeyed BLAKE2b hash at its full 64 bytes; the signature then covers these bytes instead
    // of the package itself.
    lib.crypto_generichash(digest.data(), digest.size(), data, package.size(), nullptr, 0);
    verified = lib.crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    verified = lib.crypto_sign_verify_detached(signature, data, package.size(), key.key.data());
  }
  if (verified != 0) return fail("the package signature does not match");

  const auto comment = lines[2].substr(trusted_prefix.size());
  auto global = decode_line(lines[3], "global signature line", crypto_sign_BYTES);
  if (!global) return fail(global.error());
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This binds the comment to this package's signature, so a comment taken from another
  // release's file fails here.
  std::vector<unsigned char> signed_part(signature, signature + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (lib.crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return fail("the trusted comment's signature does not match");

  if (auto r = check_field(comment, "version", version); !r) return r;
  return check_field(comment, "platform", platform);
}

}  // namespace kw::update
