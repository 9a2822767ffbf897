/*
 * Looks up packaged files by a linear search over exact paths and unpacks them in one call into a
 * buffer of the recorded size.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

namespace kw::config {

const Asset* AssetContainer::find(std::string_view path) const {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  // A stream that unpacks to fewer bytes than recorded also fails, so no zero-filled tail is
  // returned.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace kw::config
