// The grab of a whole 3840x2160 screen, the wait between the solve hotkey and the image work:
// ours beside bare XCB doing the same work at its best (root window to 8-bit RGB in memory, one
// thread), by MIT-SHM and by plain GetImage, warm (connection and segment kept from earlier
// grabs) and cold (a new connection; ours takes plain GetImage while its segment is made, the
// bare SHM reference makes, attaches and fills a new segment). The cases run interleaved, a
// round at a time, each round in another order; the table prints min / median / max of each.
// Runs under the 4K Xvfb that scripts/run-bench starts.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "compare.hpp"
#include "platform/linux/xcb_display.hpp"
#include "support/x_pattern.hpp"

using kw::platform::MonitorRect;
using kw::platform::RgbPixels;
using kw::platform::xcb::GrabPath;
using kw::platform::xcb::XcbDisplaySource;

namespace {

constexpr int rounds = 30;

// The reference: one connection, and for SHM one segment made once, as a program written for
// this one screen would do it; 24-bit TrueColor, blue in the lowest byte.
class BareXcb {
 public:
  BareXcb(bool shm, std::uint16_t width, std::uint16_t height) : width_(width), height_(height) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no display");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (screen->root_depth != 24) throw std::runtime_error("the reference reads 24-bit screens only");
    root_ = screen->root;
    if (!shm) return;
    const std::size_t bytes = std::size_t{width} * height * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    addr_ = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
    seg_ = xcb_generate_id(c_);
    std::free(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
  }
  ~BareXcb() {
    if (addr_) {
      xcb_shm_detach(c_, seg_);
      shmdt(addr_);
    }
    xcb_disconnect(c_);
  }
  BareXcb(const BareXcb&) = delete;

  RgbPixels grab() {
    if (addr_) {
      std::free(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, root_, 0, 0, width_, height_, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
          nullptr));
      return to_rgb(addr_);
    }
    auto* reply = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, width_, height_, ~0u), nullptr);
    RgbPixels out = to_rgb(xcb_get_image_data(reply));
    std::free(reply);
    return out;
  }

 private:
  RgbPixels to_rgb(const std::uint8_t* p) const {
    RgbPixels out{width_, height_, std::vector<std::uint8_t>(std::size_t{width_} * height_ * 3)};
    std::uint8_t* d = out.rgb.data();
    for (std::size_t i = 0, n = std::size_t{width_} * height_; i < n; ++i, p += 4, d += 3) {
      d[0] = p[2];
      d[1] = p[1];
      d[2] = p[0];
    }
    return out;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint16_t width_, height_;
  std::uint8_t* addr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

struct Case {
  std::string name;
  // The grab; what it made that outlives it goes into `spent`, let go after the clock stops.
  std::function<RgbPixels(std::shared_ptr<void>& spent)> grab;
};

// Waits until the segments a case let go are gone from the server and the system too: their
// freeing would otherwise fall into the next case's time.
void settle(std::size_t kept) {
  for (int i = 0; i < 2000 && kw::test::own_shm_segments().size() > kept; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

RgbPixels grab_or_throw(XcbDisplaySource& source, const MonitorRect& area) {
  auto pixels = source.grab(area);
  if (!pixels) throw std::runtime_error(pixels.error());
  return std::move(*pixels);
}

// A source whose segment is ready: grabbed until a grab is by shared memory.
void warm_up(XcbDisplaySource& source, const MonitorRect& area) {
  for (int i = 0; i < 1000 && source.last_path() != GrabPath::shm; ++i) {
    grab_or_throw(source, area);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (source.last_path() != GrabPath::shm) throw std::runtime_error("the server refused shared memory");
}

using Samples = std::map<std::string, std::vector<double>>;

Samples grab_4k() {
  XcbDisplaySource probe;
  const auto monitors = probe.monitors();
  if (monitors.empty()) throw std::runtime_error("no display");
  const MonitorRect area = monitors.front();
  const auto w = static_cast<std::uint16_t>(area.width()), h = static_cast<std::uint16_t>(area.height());
  XcbDisplaySource ours_shm({.use_shm = true}), ours_plain({.use_shm = false});
  warm_up(ours_shm, area);
  grab_or_throw(ours_plain, area);
  BareXcb bare_shm(true, w, h), bare_plain(false, w, h);
  bare_shm.grab();
  bare_plain.grab();
  const std::vector<Case> cases = {
      {"ours_warm_shm", [&](auto&) { return grab_or_throw(ours_shm, area); }},
      {"ours_warm_plain", [&](auto&) { return grab_or_throw(ours_plain, area); }},
      {"bare_warm_shm", [&](auto&) { return bare_shm.grab(); }},
      {"bare_warm_plain", [&](auto&) { return bare_plain.grab(); }},
      // The first grab of a source: its connection, and the start of its segment.
      {"ours_cold",
       [&](auto& spent) {
         auto source = std::make_shared<XcbDisplaySource>();
         spent = source;
         return grab_or_throw(*source, area);
       }},
      {"bare_cold_shm",
       [&](auto& spent) {
         auto bare = std::make_shared<BareXcb>(true, w, h);
         spent = bare;
         return bare->grab();
       }},
      {"bare_cold_plain",
       [&](auto& spent) {
         auto bare = std::make_shared<BareXcb>(false, w, h);
         spent = bare;
         return bare->grab();
       }},
  };
  const std::size_t kept = kw::test::own_shm_segments().size();  // those of the warm sources
  Samples samples;
  std::vector<std::size_t> order(cases.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffled(7);
  for (int round = 0; round < rounds; ++round) {
    // A new order each round: what a case leaves to the system (a segment to free) falls on a
    // different case each time.
    std::shuffle(order.begin(), order.end(), shuffled);
    for (const std::size_t k : order) {
      const Case& c = cases[k];
      std::shared_ptr<void> spent;
      const auto start = std::chrono::steady_clock::now();
      RgbPixels pixels = c.grab(spent);
      samples[c.name].push_back(elapsed_ms(start));
      benchmark::DoNotOptimize(pixels.rgb.data());
      spent.reset();  // a source's segment is made before the next case
      settle(kept);
    }
  }
  std::printf("%d interleaved rounds\n", rounds);
  return samples;
}

}  // namespace

int main() {
  Samples samples;
  try {
    samples = grab_4k();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "display bench: %s\n", e.what());
    return 1;
  }
  struct Row {
    std::string what, ours, reference, reference_is;
  };
  const std::vector<Row> rows = {
      {"4K grab, warm, SHM", "ours_warm_shm", "bare_warm_shm", "bare XCB SHM, segment kept"},
      {"4K grab, warm, plain GetImage", "ours_warm_plain", "bare_warm_plain", "bare XCB GetImage"},
      {"4K grab, cold (a source's first)", "ours_cold", "bare_cold_plain", "bare XCB GetImage, new connection"},
      {"4K grab, cold (a source's first)", "ours_cold", "bare_cold_shm", "bare XCB SHM, new segment"},
      {"4K grab, warm, SHM beside plain GetImage", "ours_warm_shm", "ours_warm_plain", "ours, plain GetImage"},
  };
  std::vector<kw::bench::SampledComparison> table;
  for (const auto& r : rows) table.push_back({r.what, samples[r.ours], samples[r.reference], "ms", r.reference_is});
  kw::bench::print_sampled_comparisons(table);
  return 0;
}
