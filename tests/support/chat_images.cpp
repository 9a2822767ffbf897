/*
 * Turns a chat-image JSON body into byte vectors, reporting each malformed part as a non-fatal
 * test failure and leaving empty bytes in its place.
 */
#include "support/chat_images.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace kw::test {

namespace {

ImageBytes decoded(const json::Json& value) {
  if (!value.is_string()) {
    ADD_FAILURE() << "an image that is not a string";
    return {};
  }
  auto bytes = base64::decode(value.get<std::string>());
  if (!bytes) ADD_FAILURE() << "an image that is not standard base64";
  return bytes.value_or(ImageBytes{});
}

}  // namespace

ChatImages decode_chat_images(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object() || !doc->contains("image_base64")) {
    ADD_FAILURE() << "not a chat-image body";
    return {};
  }
  ChatImages out{decoded((*doc)["image_base64"]), std::nullopt};
  if (doc->contains("images")) {
    // Engaged before the loop, so an empty `images` array gives an empty vector, distinct from the
    // nullopt of an absent key.
    out.images.emplace();
    for (const auto& item : (*doc)["images"]) out.images->push_back(decoded(item));
  }
  return out;
}

}  // namespace kw::test
