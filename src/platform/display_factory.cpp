// The display source of this system: X11 through XCB.
#include "platform/display_source.hpp"
#include "platform/linux/xcb_display.hpp"

namespace kw::platform {

std::shared_ptr<DisplaySource> make_display_source() { return std::make_shared<xcb::XcbDisplaySource>(); }

}  // namespace kw::platform
