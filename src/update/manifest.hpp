#pragma once
// The update manifest: {"version", "packages": {"<platform>": {"url", "size", "minisig"}}},
// read as strictly as the service's replies (unknown keys skipped, a known key given twice
// refused, no byte order mark).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "update/updater.hpp"

namespace kw::update {

inline constexpr std::size_t max_manifest_bytes = 64 * 1024;

// "linux-" and the build's architecture.
std::string_view platform_key();

// The release the manifest offers for `platform`; the error names what is wrong.
std::expected<UpdateInfo, std::string> read_manifest(std::string_view body, std::string_view platform);

// Why a package URL cannot be used, if it cannot: it must parse, and under an https
// endpoint it must be https too.
std::optional<std::string> unusable_package_url(std::string_view endpoint, std::string_view url);

}  // namespace kw::update
