#pragma once
// The images a chat-image request carried, decoded from its JSON body's base64.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::test {

using ImageBytes = std::vector<std::uint8_t>;

struct ChatImages {
  ImageBytes first;                              // `image_base64`
  std::optional<std::vector<ImageBytes>> images;  // `images`, when present
};

// Fails the calling test (and gives empty images) when the body is not such a request.
ChatImages decode_chat_images(std::string_view body);

}  // namespace kw::test
