#pragma once
// The screens of a solve request, decoded as the service would before it looks at them.
#include <string_view>

#include "content.hpp"

namespace kw::stand_in {

// One image of the request: standard base64 of a PNG.
ScreenInfo inspect_screen(std::string_view base64_png);

}  // namespace kw::stand_in
