#pragma once
// Runs the benchmarks of one binary and then prints each of our figures beside its reference
// from the same run, with the ratio ours / reference (below 1: we are faster or smaller).
// A benchmark run several times (`repeated`) is shown and compared by its fastest run: the
// machine is shared, and what others run only ever adds time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/percentile.hpp"

namespace kw::bench {

// A figure of one benchmark, named by function and arguments ("ours/48000/2"): one of its
// counters, or with `counter` "cpu" or "real" its time per iteration in the run's unit.
struct Figure {
  std::string run;
  std::string counter = "cpu";
};

struct Comparison {
  std::string what;
  Figure ours;
  Figure reference;
  std::string reference_is;  // what the reference is, for the table
};

inline double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Runs the benchmark `times` times, keeping the fastest.
inline benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b, int times = 5) {
  return b->Repetitions(times)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
}

class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "min") shown.push_back(run);
    benchmark::ConsoleReporter::ReportRuns(shown);
    for (const auto& run : shown) {
      if (run.error_occurred) continue;
      const auto& name = run.run_name;
      runs_[name.args.empty() ? name.function_name : name.function_name + "/" + name.args] = run;
    }
  }

  std::optional<std::pair<double, std::string>> value(const Figure& figure) const {
    const auto it = runs_.find(figure.run);
    if (it == runs_.end()) return std::nullopt;
    const Run& run = it->second;
    const std::string time_unit = benchmark::GetTimeUnitString(run.time_unit);
    if (figure.counter == "cpu") return std::pair{run.GetAdjustedCPUTime(), time_unit};
    if (figure.counter == "real") return std::pair{run.GetAdjustedRealTime(), time_unit};
    const auto c = run.counters.find(figure.counter);
    if (c == run.counters.end()) return std::nullopt;
    // Counters of time and memory are named <what>_<unit>, as p95_us or pss_mb.
    const auto cut = figure.counter.rfind('_');
    const std::string unit = cut == std::string::npos ? std::string() : figure.counter.substr(cut + 1);
    const bool known = unit == "us" || unit == "ms" || unit == "mb";
    return std::pair{c->second.value, known ? unit : std::string()};
  }

 private:
  std::map<std::string, Run> runs_;
};

inline std::string shown(double value, std::string unit) {
  if (unit == "mb") unit = "MB";
  const std::string number = fmt::format("{:.{}f}", value, value >= 100 ? 0 : value >= 10 ? 1 : 2);
  return unit.empty() ? number : number + " " + unit;
}

inline void print_comparisons(const ComparingReporter& reporter, const std::vector<Comparison>& comparisons) {
  bool header = false;
  for (const auto& c : comparisons) {
    const auto ours = reporter.value(c.ours), reference = reporter.value(c.reference);
    if (!ours || !reference) continue;
    if (!header) {
      fmt::print("\n{:<52} {:>10}   {:<38} {:>6}\n", "budget", "ours", "reference", "ratio");
      header = true;
    }
    const std::string ratio = reference->first > 0 ? fmt::format("{:.2f}", ours->first / reference->first) : "-";
    fmt::print("{:<52} {:>10}   {:<38} {:>6}\n", c.what, shown(ours->first, ours->second),
               fmt::format("{:>10} {}", shown(reference->first, reference->second), c.reference_is), ratio);
  }
  std::fflush(stdout);
}

inline int run_benchmarks(int argc, char** argv, const std::vector<Comparison>& comparisons) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_comparisons(reporter, comparisons);
  benchmark::Shutdown();
  return 0;
}

// Figures a benchmark samples itself, one per round with the rounds interleaved (ours, the
// reference, ours, …): min / median / max of each side and the ratio of the medians,
// ours / reference.
struct SampledComparison {
  std::string what;
  std::vector<double> ours;
  std::vector<double> reference;
  std::string unit;          // of every sample, as "ms"
  std::string reference_is;  // what the reference is, for the table
};

inline void print_sampled_comparisons(const std::vector<SampledComparison>& comparisons) {
  const auto spread = [](const std::vector<double>& v, const std::string& unit) {
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{} / {} / {}", shown(*low, ""), shown(percentile(v, 0.5), ""), shown(*high, unit));
  };
  fmt::print("\n{:<46} {:>24}   {:<54} {:>6}\n", "budget (min / median / max)", "ours", "reference", "ratio");
  for (const auto& c : comparisons) {
    if (c.ours.empty() || c.reference.empty()) continue;
    const double reference = percentile(c.reference, 0.5);
    const std::string ratio = reference > 0 ? fmt::format("{:.2f}", percentile(c.ours, 0.5) / reference) : "-";
    fmt::print("{:<46} {:>24}   {:<54} {:>6}\n", c.what, spread(c.ours, c.unit),
               fmt::format("{:>24} {}", spread(c.reference, c.unit), c.reference_is), ratio);
  }
  std::fflush(stdout);
}

}  // namespace kw::bench
