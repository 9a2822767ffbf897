// The relay's frames from the service: a text message read as a transcript frame, and a close
// frame (its code in the first two bytes, its reason after them) as the diagnostic line
// names it.
#include "base/text.hpp"
#include "fuzz.hpp"
#include "relay/frames.hpp"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)relay::read_ws_frame(text);
  if (size >= 2) {
    const auto code = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string line = relay::close_frame_text(code, text.substr(2));
    fuzz::check(text::is_valid_utf8(line), "the close frame's text is UTF-8");
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      fuzz::check(u >= 0x20 && u != 0x7f, "the close frame's text holds no control character");
    }
    for (const std::string_view breaks : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
      fuzz::check(line.find(breaks) == std::string::npos, "the close frame's text holds no line break");
  }
  return 0;
}
