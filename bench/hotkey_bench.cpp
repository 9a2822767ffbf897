// Hotkey latency: from a synthetic key press (XTest) to the program's event for the page
// (`hotkey` handed to the shell's emit, on the GTK main loop), beside a bare Xlib client that
// grabs another combination on the root window and waits for its KeyPress. Both run on the
// private Xvfb display that scripts/run-bench starts for it.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/compare.hpp"
#include "bench/percentile.hpp"
#include "bench/x_keys.hpp"
#include "lib/hotkeys.hpp"
#include "shell/fake/fake_app.hpp"
#include "shell/gtk/x11_shortcuts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Puts percentiles of the hand-timed samples into counters, which is where comparisons() looks its
// figures up; the framework's own time per iteration also covers the key releases and the
// draining.
void report(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = kw::bench::percentile(micros, 0.5);
  state.counters["p95_us"] = kw::bench::percentile(micros, 0.95);
  state.counters["p99_us"] = kw::bench::percentile(micros, 0.99);
}

using kw::bench::press_keys;

// Each sample ends when the fake app's event list grows, so it covers the X server, the GTK loop
// and the shortcut handler.
void BM_HotkeyToPageEvent(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) return state.SkipWithError("no display");
  kw::shell::fake::FakeApp app;
  auto service = kw::shell::gtk::make_x11_shortcuts();
  if (!service->register_all(app, kw::lib::shortcut_table(), kw::lib::on_global_shortcut))
    return state.SkipWithError("shortcuts not registered");
  Display* xtest = XOpenDisplay(nullptr);
  // Modifiers come first so that they are already held when the letter goes down. This combination
  // has to be in shortcut_table(): the wait below has no time limit and ends only on a new event.
  const std::vector<KeySym> keys{XK_Control_L, XK_Alt_L, XK_l};
  std::vector<double> micros;
  for (auto _ : state) {
    // Counted before the press, so events of earlier iterations cannot end this wait.
    const auto seen = app.events().events().size();
    const auto start = Clock::now();
    press_keys(xtest, keys, true);
    while (app.events().events().size() == seen) g_main_context_iteration(nullptr, TRUE);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    press_keys(xtest, {XK_l, XK_Alt_L, XK_Control_L}, false);
    // Handles what is still pending without blocking, so leftover work does not run inside the
    // next sample.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  XCloseDisplay(xtest);
  report(state, micros);
}
BENCHMARK(BM_HotkeyToPageEvent)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300)->Apply([](auto* b) { kw::bench::repeated(b, 5); });

// One connection sends the keys and the other receives the grabbed press, as the events would
// reach a separate client. The clock spans the same press_keys call as in BM_HotkeyToPageEvent, so
// its cost is in both figures.
void BM_BareXlibGrabReference(benchmark::State& state) {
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
BENCHMARK(BM_BareXlibGrabReference)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300)->Apply([](auto* b) { kw::bench::repeated(b, 5); });

// Holds only names, since it is built before the benchmarks run: "p50" becomes the counter
// "p50_us", which must match a name set in report().
std::vector<kw::bench::Comparison> comparisons() {
  std::vector<kw::bench::Comparison> out;
  for (const char* q : {"p50", "p95"})
    out.push_back({fmt::format("hotkey press -> event for the page, {}", q),
                   {"BM_HotkeyToPageEvent", fmt::format("{}_us", q)},
                   {"BM_BareXlibGrabReference", fmt::format("{}_us", q)}, "bare Xlib grab"});
  return out;
}

}  // namespace

int main(int argc, char** argv) { return kw::bench::run_benchmarks(argc, argv, comparisons(), kw::bench::Order::interleaved); }
