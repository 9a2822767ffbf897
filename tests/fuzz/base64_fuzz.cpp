// Standard base64 as signatures, keys and the page's bytes carry it: any text is decoded
// or refused, and any bytes encode to text that decodes back to them.
#include "base/base64.hpp"
#include "fuzz.hpp"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (const auto decoded = base64::decode(text)) {
    fuzz::check(decoded->size() <= text.size() / 4 * 3, "three bytes at most for four characters");
  }
  const auto back = base64::decode(base64::encode(text));
  fuzz::check(back && std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) == text,
              "encoded bytes decode back to themselves");
  return 0;
}
