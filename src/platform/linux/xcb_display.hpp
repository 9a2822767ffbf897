#pragma once
// Displays over XCB: RandR monitors, pixels by MIT-SHM GetImage where the server offers and
// accepts it, plain GetImage otherwise. XCB reports X errors as values; with Xlib's default
// handler a BadMatch would end the process. Each call opens its own connection.
#include <atomic>
#include <memory>

#include "platform/display_source.hpp"

namespace kw::platform::xcb {

struct XcbOptions {
  bool use_shm = true;  // false: always plain GetImage
};

enum class GrabPath { none, shm, plain };

class XcbDisplaySource : public DisplaySource {
 public:
  explicit XcbDisplaySource(XcbOptions options = {}) : options_(options) {}

  std::vector<MonitorRect> monitors() override;
  std::expected<RgbPixels, std::string> grab(const MonitorRect& area) override;

  // How the last successful grab read its pixels.
  GrabPath last_path() const { return last_path_.load(); }

 private:
  XcbOptions options_;
  std::atomic<GrabPath> last_path_{GrabPath::none};
};

}  // namespace kw::platform::xcb
