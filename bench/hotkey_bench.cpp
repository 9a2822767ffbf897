// Hotkey latency: from a synthetic key press (XTest) to the program's event for the page
// (`hotkey` handed to the shell's emit, on the GTK main loop), beside a bare Xlib client that
// grabs another combination on the root window and waits for its KeyPress. Both run on a
// private Xvfb display that the benchmark starts itself.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/compare.hpp"
#include "bench/x_keys.hpp"
#include "lib/hotkeys.hpp"
#include "shell/fake/fake_app.hpp"
#include "shell/gtk/x11_shortcuts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Xvfb on a free display for the life of the process.
struct PrivateDisplay {
  pid_t server = -1;
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server = ::fork();
    if (server == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    const auto n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) ::setenv("DISPLAY", fmt::format(":{}", std::string_view(buf, static_cast<std::size_t>(n - 1))).c_str(), 1);
  }
  ~PrivateDisplay() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }
};

PrivateDisplay& display() {
  static PrivateDisplay d;
  return d;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1)];
}

void report(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p95_us"] = percentile(micros, 0.95);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

using kw::bench::press_keys;

void BM_HotkeyToPageEvent(benchmark::State& state) {
  display();
  if (!gtk_init_check(nullptr, nullptr)) return state.SkipWithError("no display");
  kw::shell::fake::FakeApp app;
  auto service = kw::shell::gtk::make_x11_shortcuts();
  if (!service->register_all(app, kw::lib::shortcut_table(), kw::lib::on_global_shortcut))
    return state.SkipWithError("shortcuts not registered");
  Display* xtest = XOpenDisplay(nullptr);
  const std::vector<KeySym> keys{XK_Control_L, XK_Alt_L, XK_l};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto seen = app.events().events().size();
    const auto start = Clock::now();
    press_keys(xtest, keys, true);
    while (app.events().events().size() == seen) g_main_context_iteration(nullptr, TRUE);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    press_keys(xtest, {XK_l, XK_Alt_L, XK_Control_L}, false);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  XCloseDisplay(xtest);
  report(state, micros);
}
BENCHMARK(BM_HotkeyToPageEvent)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

void BM_BareXlibGrabReference(benchmark::State& state) {
  display();
  Display* dpy = XOpenDisplay(nullptr);
  Display* xtest = XOpenDisplay(nullptr);
  if (!dpy || !xtest) return state.SkipWithError("no display");
  kw::bench::RootGrab grab(dpy, XK_k, ControlMask | Mod1Mask);
  const std::vector<KeySym> keys{XK_Control_L, XK_Alt_L, XK_k};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    press_keys(xtest, keys, true);
    grab.wait_press();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    press_keys(xtest, {XK_k, XK_Alt_L, XK_Control_L}, false);
    grab.drain();
  }
  XCloseDisplay(xtest);
  XCloseDisplay(dpy);
  report(state, micros);
}
BENCHMARK(BM_BareXlibGrabReference)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

std::vector<kw::bench::Comparison> comparisons() {
  std::vector<kw::bench::Comparison> out;
  for (const char* q : {"p50", "p95"})
    out.push_back({fmt::format("hotkey press -> event for the page, {}", q),
                   {"BM_HotkeyToPageEvent", fmt::format("{}_us", q)},
                   {"BM_BareXlibGrabReference", fmt::format("{}_us", q)}, "bare Xlib grab"});
  return out;
}

}  // namespace

int main(int argc, char** argv) { return kw::bench::run_benchmarks(argc, argv, comparisons()); }
