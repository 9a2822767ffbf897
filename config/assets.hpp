#pragma once
// The packaged page: every file under its exact path, Brotli-compressed, with the CSP
// hashes of its script bundle. Generated at build time from the built page.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kw::config {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::span<const unsigned char> compressed;
  std::size_t size;       // bytes after decompression
  std::string_view mime;
};

struct AssetContainer {
  std::span<const Asset> assets;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'"

  // Exact path match only.
  const Asset* find(std::string_view path) const;
};

// Decompresses an asset; nullopt when the stored bytes are damaged or the size differs.
std::optional<std::string> decompress(const Asset& asset);

const AssetContainer& packaged_page();

}  // namespace kw::config
