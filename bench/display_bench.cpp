// Grabbing a whole 3840x2160 screen by MIT-SHM GetImage and by plain GetImage, and the
// capture PNG after it. Runs under the 4K Xvfb that scripts/run-bench starts.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/displays.hpp"
#include "platform/linux/xcb_display.hpp"

using kw::platform::MonitorRect;
using kw::platform::xcb::GrabPath;
using kw::platform::xcb::XcbDisplaySource;

namespace {

void grab(benchmark::State& state, bool shm) {
  XcbDisplaySource source({.use_shm = shm});
  const auto monitors = source.monitors();
  if (monitors.empty()) return state.SkipWithError("no display");
  const MonitorRect area = monitors.front();
  for (auto _ : state) {
    auto pixels = source.grab(area);
    if (!pixels) return state.SkipWithError(pixels.error().c_str());
    benchmark::DoNotOptimize(pixels->rgb.data());
  }
  if (shm && source.last_path() != GrabPath::shm) state.SkipWithError("the server refused shared memory");
  state.counters["pixels"] = static_cast<double>(area.width() * area.height());
}

void BM_GrabShm(benchmark::State& state) { grab(state, true); }
void BM_GrabPlain(benchmark::State& state) { grab(state, false); }
BENCHMARK(BM_GrabShm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureDisplayPng(benchmark::State& state) {
  XcbDisplaySource source;
  for (auto _ : state) {
    auto png = kw::core::capture_display(source, 1);
    if (!png) return state.SkipWithError(png.error().c_str());
    state.counters["png_bytes"] = static_cast<double>(png->size());
  }
}
BENCHMARK(BM_CaptureDisplayPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
