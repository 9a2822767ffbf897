// The desktop budgets of the real program, each beside the minimal GTK + WebKitGTK program of
// kw_webkit_reference showing the same built page in three windows, in the same run:
//
// - start-up: from starting the program to its overlay window first showing painted pixels,
//   beside the reference's first window; p50 and p95 over 15 starts after a warm-up start;
// - memory: proportional set size summed over the program and all its processes (the web
//   and network processes of WebKit) with three windows open, signed in against the fake
//   service, beside the reference with plain WebKit defaults and with the program's settings.
//
// Runs under a private X display and D-Bus session with a keyring (scripts/run-bench).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench/compare.hpp"
#include "bench/desktop.hpp"
#include "bench/percentile.hpp"

using namespace std::chrono_literals;
using kw::bench::Clock;
using kw::bench::Program;

namespace {

constexpr int starts = 15;
constexpr auto start_limit = 60s;
constexpr auto settle_time = 5s;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The fake service, for the whole run: its first line is its base URL.
const std::string& service_url() {
  static Program service({KW_FAKE_SERVICE_EXE}, {});
  static const std::string url = [] {
    const auto line = service.wait_line("http://", 10s);
    return line ? line->text : std::string();
  }();
  return url;
}

Program::Env client_env(const kw::bench::ScratchDir& data, const char* page_script = nullptr) {
  Program::Env env{{"APPDATA", data.path()}, {"XDG_DATA_HOME", data.path()}, {"KW_BASE_URL", service_url()}};
  if (page_script) env.emplace_back("KW_TEST_HOOK_PAGE_SCRIPT", std::string(KW_BENCH_SOURCE_DIR) + "/" + page_script);
  return env;
}

Program::Env reference_env(const kw::bench::ScratchDir& data) {
  return {{"XDG_DATA_HOME", data.path() + "/data"}, {"XDG_CACHE_HOME", data.path() + "/cache"}};
}

std::vector<std::string> reference_argv(bool client_settings) {
  std::vector<std::string> argv{KW_REFERENCE_EXE, KW_UI_DIST};
  if (client_settings) argv.emplace_back("--client-settings");
  return argv;
}

// ---- start-up ----

void report_starts(benchmark::State& state, std::vector<double> ms) {
  if (ms.size() > 1) ms.erase(ms.begin());  // the warm-up start
  state.counters["p50_ms"] = kw::bench::percentile(ms, 0.50);
  state.counters["p95_ms"] = kw::bench::percentile(ms, 0.95);
}

template <class Start>
void time_starts(benchmark::State& state, Start start, std::string_view title) {
  std::vector<double> ms;
  for (auto _ : state) {
    kw::bench::ScratchDir data;
    auto program = start(data);
    const auto painted = kw::bench::wait_painted(title, start_limit);
    if (!painted) {
      state.SkipWithError("the first window never showed");
      break;
    }
    ms.push_back(millis(*painted - program.started()));
  }
  report_starts(state, ms);
}

void BM_StartupToViewableOverlay(benchmark::State& state) {
  time_starts(state, [](const auto& data) { return Program({KW_CLIENT_EXE}, client_env(data)); }, "Kestrowl");
  state.SetLabel("start to the overlay's first painted pixels");
}

void BM_ReferenceStartupToFirstView(benchmark::State& state) {
  const bool client_settings = state.range(0) != 0;
  time_starts(state, [&](const auto& data) { return Program(reference_argv(client_settings), reference_env(data)); },
              "Reference 1");
  state.SetLabel(client_settings ? "reference with the program's settings" : "reference, WebKit defaults");
}

// ---- memory ----

void report_footprint(benchmark::State& state, pid_t pid) {
  std::this_thread::sleep_for(settle_time);
  const auto f = kw::bench::footprint(pid);
  state.counters["pss_mb"] = f.pss_mb;
  if (f.alone_mb) state.counters["alone_mb"] = *f.alone_mb;
  std::string label = "PSS";
  for (const auto& [command, usage] : f.by_command) {
    label += fmt::format("{} {} {:.0f}", label == "PSS" ? "" : ",", command, usage.pss_mb);
    if (usage.processes > 1) label += fmt::format(" ({} processes)", usage.processes);
    if (command.starts_with("WebKitWebProces")) state.counters["web_processes"] = usage.processes;
  }
  state.SetLabel(label);
}

void BM_MemoryThreeWindows(benchmark::State& state) {
  for (auto _ : state) {
    kw::bench::ScratchDir data;
    Program client({KW_CLIENT_EXE}, client_env(data, "probe-signed-in.js"));
    if (!client.wait_line("[ui] probe: three windows open", start_limit)) {
      state.SkipWithError(("the program did not sign in and open its windows:\n" + client.output()).c_str());
      break;
    }
    report_footprint(state, client.pid());
  }
}

void BM_ReferenceMemoryThreeViews(benchmark::State& state) {
  for (auto _ : state) {
    kw::bench::ScratchDir data;
    Program reference(reference_argv(state.range(0) != 0), reference_env(data));
    if (!reference.wait_line("loaded", start_limit)) {
      state.SkipWithError(("the reference did not load its pages:\n" + reference.output()).c_str());
      break;
    }
    report_footprint(state, reference.pid());
  }
}

std::vector<kw::bench::Comparison> comparisons() {
  std::vector<kw::bench::Comparison> out;
  for (const auto& [variant, is] : {std::pair{"0", "reference, WebKit defaults"}, std::pair{"1", "reference, our settings"}}) {
    const std::string startup = std::string("BM_ReferenceStartupToFirstView/") + variant;
    const std::string memory = std::string("BM_ReferenceMemoryThreeViews/") + variant;
    out.push_back({"start-up to a viewable overlay, p50", {"BM_StartupToViewableOverlay", "p50_ms"}, {startup, "p50_ms"}, is});
    out.push_back({"start-up to a viewable overlay, p95", {"BM_StartupToViewableOverlay", "p95_ms"}, {startup, "p95_ms"}, is});
    out.push_back({"memory, 3 windows, all processes, no other sharing", {"BM_MemoryThreeWindows", "alone_mb"},
                   {memory, "alone_mb"}, is});
    out.push_back({"memory, 3 windows, all processes, PSS as measured", {"BM_MemoryThreeWindows", "pss_mb"},
                   {memory, "pss_mb"}, is});
  }
  return out;
}

}  // namespace

BENCHMARK(BM_StartupToViewableOverlay)->Iterations(starts + 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceStartupToFirstView)->Arg(0)->Arg(1)->Iterations(starts + 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryThreeWindows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceMemoryThreeViews)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return kw::bench::run_benchmarks(argc, argv, comparisons()); }
