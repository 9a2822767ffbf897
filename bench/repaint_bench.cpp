// A page change -> its pixels on screen: the real program beside kw_webkit_reference with the
// program's settings (bench/webkit_reference.cpp), both showing the same built page and
// running the same page script (bench/page-changes.js). Once a streamed answer has ended, the
// answer window's page changes the colour of a block at the top of the answer's scrolled body
// every 120 ms or so, noting each moment by its clock; this benchmark reads the screen's pixel
// at the block's centre from the root window, about every half millisecond, and notes when
// each colour appears. A change is on screen once the screen shows it or a later one. Each
// run gives the median and the 95th percentile of its changes; the table shows those of the
// runs, without a compositor and with xcompmgr started before the program, each round every
// program once in a fresh order.
//
// Runs under a private X display and D-Bus session with a keyring (scripts/run-bench).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "bench/compare.hpp"
#include "bench/desktop.hpp"
#include "bench/percentile.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using kw::bench::Program;

namespace {

constexpr int rounds = 4;
constexpr auto start_limit = 60s;
constexpr auto changes_limit = 60s;
// The block's colours, in the order of the page's changes (bench/page-changes.js).
constexpr std::array<unsigned long, 4> colours{0xff0000, 0x00ff00, 0x0000ff, 0xffff00};

enum class Who { ours, reference };
enum class Screen { bare, composited };

std::string name_of(Who who) { return who == Who::ours ? "ours" : "reference, our settings"; }
std::string name_of(Screen screen) { return screen == Screen::bare ? "no compositor" : "xcompmgr"; }

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The loopback address the program's service requests go to, none of which the page needs.
kw::test::FakeService& service() {
  static kw::test::FakeService s;
  return s;
}

// The reference runs one script: the page changes first, then its stand-in of the native side,
// which the reference calls with the window's label.
const std::string& reference_script(const kw::test::TempDir& dir) {
  const std::string bench = KW_BENCH_SOURCE_DIR;
  static const std::string path = kw::bench::page_script(dir.path() / "reference-page-changes.js",
                                                         {bench + "/page-changes.js", bench + "/reference-page.js"});
  return path;
}

Program start(Who who, const kw::test::TempDir& data, const kw::test::TempDir& scripts) {
  const std::string dir = data.path().string();
  if (who == Who::ours)
    return Program({KW_CLIENT_EXE}, {{"APPDATA", dir},
                                     {"XDG_DATA_HOME", dir},
                                     {"KW_BASE_URL", service().base_url()},
                                     {"KW_TEST_HOOK_PAGE_SCRIPT", std::string(KW_BENCH_SOURCE_DIR) + "/page-changes.js"}});
  return Program({KW_REFERENCE_EXE, KW_UI_DIST, reference_script(scripts), R"({"signedIn":false})", "--client-settings"},
                 {{"XDG_DATA_HOME", dir + "/data"}, {"XDG_CACHE_HOME", dir + "/cache"}});
}

std::string answer_title(Who who) { return who == Who::ours ? "Kestrowl — Answer" : "Reference 2"; }
std::string answer_report(Who who) { return who == Who::ours ? "[ui] probe: answer: " : "probe: answer: "; }

// The viewable window titled `title`, or none.
std::optional<Window> find_window(Display* dpy, Window window, const std::string& title) {
  XWindowAttributes a;
  if (kw::bench::title_of(dpy, window) == title && XGetWindowAttributes(dpy, window, &a) && a.map_state == IsViewable) return window;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, window, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

// xcompmgr, once it composites the screen.
struct Compositor {
  Program program{{"xcompmgr"}, {}};
  explicit Compositor(Display* dpy) {
    const Atom owner = XInternAtom(dpy, "_NET_WM_CM_S0", False);
    for (int i = 0; i < 500 && XGetSelectionOwner(dpy, owner) == None; ++i) std::this_thread::sleep_for(10ms);
  }
};

// The colour index of `pixel` (0xRRGGBB), or none for any other colour.
std::optional<std::size_t> colour_of(unsigned long pixel) {
  for (std::size_t i = 0; i < colours.size(); ++i) {
    int off = 0;
    for (int shift : {0, 8, 16})
      off = std::max(off, std::abs(static_cast<int>((pixel >> shift) & 0xff) - static_cast<int>((colours[i] >> shift) & 0xff)));
    if (off <= 8) return i;
  }
  return std::nullopt;
}

struct Seen {
  double at_ms;
  std::size_t colour;
};
struct Made {
  std::size_t colour;
  double at_ms;
};

std::vector<Made> parse_changes(std::string_view text) {
  std::vector<Made> made;
  std::istringstream in{std::string(text)};
  for (std::string item; std::getline(in, item, ',');) {
    const auto at = item.find('@');
    if (at != std::string::npos) made.push_back({std::stoul(item.substr(0, at)), std::stod(item.substr(at + 1))});
  }
  return made;
}

// How long each change took to be on screen: until the screen first showed it or a later one.
// Changes never seen are left out; `missed` counts them.
std::vector<double> latencies(const std::vector<Made>& made, const std::vector<Seen>& seen, std::size_t& missed) {
  std::vector<double> out;
  std::size_t next = 0;  // the first change not yet on screen
  for (const Seen& s : seen) {
    std::optional<std::size_t> shown;
    for (std::size_t j = next; j < made.size() && made[j].at_ms <= s.at_ms; ++j)
      if (made[j].colour == s.colour) shown = j;
    if (!shown) continue;
    for (; next <= *shown; ++next) out.push_back(s.at_ms - made[next].at_ms);
  }
  missed = made.size() - next;
  return out;
}

// One run: the program started, its answer's block watched until the page has made its
// changes. An error's text, or empty once its figures are noted.
std::string run_once(Who who, Screen screen, Display* dpy) {
  std::optional<Compositor> compositor;
  if (screen == Screen::composited) compositor.emplace(dpy);
  kw::test::TempDir data;
  static kw::test::TempDir scripts;
  auto program = start(who, data, scripts);
  const std::string block_at = answer_report(who) + "block at ";
  const auto at = program.wait_line(block_at, start_limit);
  if (!at) return "the answer's block did not show:\n" + program.output();
  int x = 0, y = 0;
  std::sscanf(at->text.c_str() + block_at.size(), "%d %d", &x, &y);
  const auto window = find_window(dpy, DefaultRootWindow(dpy), answer_title(who));
  if (!window) return "no answer window";
  Window child = 0;
  int root_x = 0, root_y = 0;
  XTranslateCoordinates(dpy, *window, DefaultRootWindow(dpy), x, y, &root_x, &root_y, &child);

  std::vector<Seen> seen;
  std::optional<std::size_t> last;
  const std::string done = answer_report(who) + "changes ";
  std::optional<Program::Line> changes;
  for (const auto end = kw::bench::Clock::now() + changes_limit; !changes && kw::bench::Clock::now() < end;) {
    for (int i = 0; i < 200; ++i) {
      XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), root_x, root_y, 1, 1, AllPlanes, ZPixmap);
      const double now = wall_ms();
      if (!image) continue;
      const auto colour = colour_of(XGetPixel(image, 0, 0) & 0xffffff);
      XDestroyImage(image);
      if (colour && colour != last) seen.push_back({now, *colour});
      if (colour) last = colour;
      std::this_thread::sleep_for(500us);
    }
    changes = program.wait_line(done, 0ms);
  }
  if (!changes) return "the page did not report its changes:\n" + program.output();
  std::size_t missed = 0;
  const auto ms = latencies(parse_changes(std::string_view(changes->text).substr(done.size())), seen, missed);
  if (ms.empty()) return "no change reached the screen";
  const std::string figure = name_of(screen) + "/" + name_of(who);
  samples()["p50 " + figure].push_back(kw::bench::percentile(ms, 0.5));
  samples()["p95 " + figure].push_back(kw::bench::percentile(ms, 0.95));
  fmt::print("{}, {}: {} changes on screen, {} never; p50 {:.1f} ms, p95 {:.1f} ms\n", name_of(screen), name_of(who),
             ms.size(), missed, kw::bench::percentile(ms, 0.5), kw::bench::percentile(ms, 0.95));
  return {};
}

void BM_PageChangeToScreen(benchmark::State& state) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return state.SkipWithError("no display");
  auto* previous = XSetErrorHandler(kw::bench::ignore_x_error);
  std::mt19937 random(11);
  for (auto _ : state) {
    for (const Screen screen : {Screen::bare, Screen::composited}) {
      std::array<Who, 2> order{Who::ours, Who::reference};
      std::shuffle(order.begin(), order.end(), random);
      for (const Who who : order)
        if (const auto error = run_once(who, screen, dpy); !error.empty()) {
          state.SkipWithError((name_of(screen) + ", " + name_of(who) + ": " + error).c_str());
          XSetErrorHandler(previous);
          XCloseDisplay(dpy);
          return;
        }
    }
  }
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  state.SetLabel(fmt::format("{} interleaved rounds", rounds));
}

std::vector<kw::bench::SampledComparison> table() {
  auto& s = samples();
  std::vector<kw::bench::SampledComparison> rows;
  for (const Screen screen : {Screen::bare, Screen::composited})
    for (const std::string q : {"p50", "p95"}) {
      const std::string figure = q + " " + name_of(screen) + "/";
      rows.push_back({fmt::format("page change -> its pixels, {}, {}", name_of(screen), q), s[figure + name_of(Who::ours)],
                      s[figure + name_of(Who::reference)], "ms", name_of(Who::reference)});
    }
  return rows;
}

}  // namespace

BENCHMARK(BM_PageChangeToScreen)->Iterations(rounds)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  kw::bench::print_sampled_comparisons(table());
  benchmark::Shutdown();
  return 0;
}
