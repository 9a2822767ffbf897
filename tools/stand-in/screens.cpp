/*
 * Decodes one base64 PNG completely, so that damaged pixel data is found as well as a bad header,
 * and reports its size or the first fault met.
 */
#include "screens.hpp"

#include <spng.h>

#include <memory>
#include <vector>

#include "base/base64.hpp"

namespace kw::stand_in {

ScreenInfo inspect_screen(std::string_view base64_png) {
  ScreenInfo info;
  const auto bytes = base64::decode(base64_png);
  if (!bytes) {
    info.fault = "not standard base64";
    return info;
  }
  info.png_bytes = bytes->size();
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) {
    info.fault = "no decoder";
    return info;
  }
  spng_set_image_limits(ctx.get(), 16384, 16384);
  spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
  std::size_t size = 0;
  int e = spng_set_png_buffer(ctx.get(), bytes->data(), bytes->size());
  // Each step runs only if those before it succeeded, so e keeps the first error for the single
  // check below. The buffer is sized only once the limits above are set.
  if (e == 0) e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  std::vector<unsigned char> pixels;
  if (e == 0) {
    pixels.resize(size);
    e = spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0);
  }
  spng_ihdr ihdr{};
  if (e == 0) e = spng_get_ihdr(ctx.get(), &ihdr);
  if (e != 0) {
    info.fault = spng_strerror(e);
    return info;
  }
  info.width = ihdr.width;
  info.height = ihdr.height;
  return info;
}

}  // namespace kw::stand_in
