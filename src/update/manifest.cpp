/*
 * Turns the manifest's JSON into the release offered for one platform and judges whether a package
 * URL may be used. read_manifest works from the outer object inwards and stops at the first thing
 * wrong; the keys it needs go through one helper, which tells missing, repeated and wrongly typed
 * values apart. The version, URL and signature come out as plain text, so judging their content is
 * left to the caller.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/http/url.hpp"
#include "core/records.hpp"

namespace kw::update {

namespace {

using json::Json;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A key the manifest must have, once, of the given kind.
template <class T>
std::expected<T, std::string> field(const Json& object, std::string_view key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("the update manifest has no `{}`{}", key, where));
  // A repeated key shows up as a binary value, a kind that JSON text cannot express, so it is
  // refused only when asked for.
  if (it->is_binary()) return fail(fmt::format("the update manifest gives `{}`{} twice", key, where));
  auto value = json::as<T>(*it, key);
  if (!value) return fail(fmt::format("the update manifest is unreadable: {}", value.error()));
  return value;
}

}  // namespace

// Fixed at build time: a 32-bit x86 build on a 64-bit system still asks for "linux-i686".
std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__riscv)
  return "linux-riscv64";
#else
#error "unknown architecture"
#endif
}

std::expected<UpdateInfo, std::string> read_manifest(std::string_view body, std::string_view platform) {
  const auto doc = json::parse(body, json::DuplicateKeys::refuse_when_read);
  if (!doc && doc.error() == json::too_deep) return fail(fmt::format("the update manifest is unreadable: {}", doc.error()));
  if (!doc) return fail("the update manifest is not valid JSON");
  if (!doc->is_object()) return fail("the update manifest is not a JSON object");
  auto version = field<std::string>(*doc, "version", "");
  if (!version) return fail(version.error());
  auto packages = field<Json>(*doc, "packages", "");
  if (!packages) return fail(packages.error());
  if (!packages->is_object()) return fail("the update manifest's `packages` is not an object");
  // Asked first so that the error names the platform as such; the read below then catches an entry
  // given twice.
  if (!packages->contains(platform)) return fail(fmt::format("the update manifest has no package for {}", platform));
  // Ends the error texts for the inner keys, so that a missing url is reported "for linux-x86_64".
  const std::string where = fmt::format(" for {}", platform);
  auto entry = field<Json>(*packages, platform, "");
  if (!entry) return fail(entry.error());
  if (!entry->is_object()) return fail(fmt::format("the update manifest's package for {} is not an object", platform));
  auto url = field<std::string>(*entry, "url", where);
  if (!url) return fail(url.error());
  auto size = field<std::uint64_t>(*entry, "size", where);
  if (!size) return fail(size.error());
  auto signature = field<std::string>(*entry, "minisig", where);
  if (!signature) return fail(signature.error());
  return UpdateInfo{std::move(*version), std::move(*url), *size, std::move(*signature)};
}

std::optional<std::string> unusable_package_url(std::string_view endpoint, std::string_view url) {
  const auto parsed = core::http::parse_url(url);
  // The URL comes from outside: shown with its control bytes escaped, on one line.
  if (!parsed) return fmt::format("the package URL {} is unusable: {}", escape_controls(url), parsed.error());
  const auto from = core::http::parse_url(endpoint);
  // Under an http endpoint both schemes pass.
  if (from && from->secure && !parsed->secure) return fmt::format("the package URL {} is not https", url);
  return std::nullopt;
}

}  // namespace kw::update
