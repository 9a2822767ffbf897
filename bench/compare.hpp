#pragma once
// Runs the benchmarks of one binary and then prints each of our figures beside its reference
// from the same run: min / median / max of each side's samples and the ratio of the medians,
// ours / reference (below 1: we are faster or smaller). One table for every benchmark:
// Google Benchmark runs (`print_comparisons`, one sample per repetition of a benchmark run
// several times, `repeated`) and figures sampled by hand (`print_sampled_comparisons`).
//
// The machine is shared: `Order::interleaved` runs the repetitions of all of a binary's
// benchmarks in a random order, so that what others run falls on ours and on the references
// alike, and the medians of enough samples keep the ratios steady.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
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
inline double slowest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// Runs the benchmark `times` times, each run one sample of the table; the console shows the
// min, median and max of the runs (and their coefficient of variation).
inline benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b, int times = 10) {
  return b->Repetitions(times)->ComputeStatistics("min", fastest)->ComputeStatistics("max", slowest);
}

// Figures a benchmark samples itself, one per round with the rounds interleaved (ours, the
// reference, ours, …), or one per repetition of a Google Benchmark run.
struct SampledComparison {
  std::string what;
  std::vector<double> ours;
  std::vector<double> reference;
  std::string unit;          // of every sample, as "ms"
  std::string reference_is;  // what the reference is, for the table
};

inline std::string shown(double value, std::string unit) {
  if (unit == "mb") unit = "MB";
  const std::string number = fmt::format("{:.{}f}", value, value >= 100 ? 0 : value >= 10 ? 1 : 2);
  return unit.empty() ? number : number + " " + unit;
}

// The table: min / median / max of each side (a single sample alone), the ratio of the
// medians and the number of samples of each side.
inline void print_sampled_comparisons(const std::vector<SampledComparison>& comparisons) {
  const auto spread = [](const std::vector<double>& v, const std::string& unit) {
    if (v.size() == 1) return shown(v.front(), unit);
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{} / {} / {}", shown(*low, ""), shown(percentile(v, 0.5), ""), shown(*high, unit));
  };
  struct Row {
    std::string what, ours, reference, reference_is, ratio, samples;
  };
  std::vector<Row> rows;
  std::size_t what_width = 46, ours_width = 24, reference_width = 24, reference_is_width = 30;
  for (const auto& c : comparisons) {
    if (c.ours.empty() || c.reference.empty()) continue;
    const double reference = percentile(c.reference, 0.5);
    const Row& r = rows.emplace_back(Row{c.what, spread(c.ours, c.unit), spread(c.reference, c.unit), c.reference_is,
                                         reference > 0 ? fmt::format("{:.2f}", percentile(c.ours, 0.5) / reference) : "-",
                                         fmt::format("{}/{}", c.ours.size(), c.reference.size())});
    what_width = std::max(what_width, r.what.size());
    ours_width = std::max(ours_width, r.ours.size());
    reference_width = std::max(reference_width, r.reference.size());
    reference_is_width = std::max(reference_is_width, r.reference_is.size());
  }
  if (rows.empty()) return;
  const auto line = [&](const std::string& what, const std::string& ours, const std::string& reference,
                        const std::string& ratio, const std::string& samples) {
    fmt::print("{:<{}} {:>{}}   {:<{}} {:>6} {:>9}\n", what, what_width, ours, ours_width, reference,
               reference_width + 1 + reference_is_width, ratio, samples);
  };
  fmt::print("\n");
  line("budget (min / median / max)", "ours", "reference", "ratio", "samples");
  for (const Row& r : rows)
    line(r.what, r.ours, fmt::format("{:>{}} {}", r.reference, reference_width, r.reference_is), r.ratio, r.samples);
  std::fflush(stdout);
}

class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  // A benchmark run once is shown as it is; one run several times by the statistics of its
  // runs. Every run is kept as a sample.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        if (run.repetitions <= 1 || run.error_occurred) shown.push_back(run);
        if (!run.error_occurred) runs_[name_of(run)].push_back(run);
      } else if (run.aggregate_name == "min" || run.aggregate_name == "median" || run.aggregate_name == "max" ||
                 run.aggregate_name == "cv") {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) benchmark::ConsoleReporter::ReportRuns(shown);
  }

  // The figure in every run of its benchmark, and its unit.
  std::optional<std::pair<std::vector<double>, std::string>> samples(const Figure& figure) const {
    const auto it = runs_.find(figure.run);
    if (it == runs_.end()) return std::nullopt;
    std::vector<double> values;
    std::string unit;
    for (const Run& run : it->second) {
      if (figure.counter == "cpu" || figure.counter == "real") {
        values.push_back(figure.counter == "cpu" ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime());
        unit = benchmark::GetTimeUnitString(run.time_unit);
        continue;
      }
      const auto c = run.counters.find(figure.counter);
      if (c == run.counters.end()) continue;
      values.push_back(c->second.value);
      // Counters of time and memory are named <what>_<unit>, as p95_us or pss_mb.
      const auto cut = figure.counter.rfind('_');
      const std::string suffix = cut == std::string::npos ? std::string() : figure.counter.substr(cut + 1);
      unit = suffix == "us" || suffix == "ms" || suffix == "mb" || suffix == "MiB" ? suffix : std::string();
    }
    if (values.empty()) return std::nullopt;
    return std::pair{std::move(values), unit};
  }

 private:
  static std::string name_of(const Run& run) {
    const auto& name = run.run_name;
    return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
  }

  std::map<std::string, std::vector<Run>> runs_;
};

// Seconds per unit of a time unit, or none for another unit.
inline std::optional<double> seconds_per(const std::string& unit) {
  if (unit == "ns") return 1e-9;
  if (unit == "us") return 1e-6;
  if (unit == "ms") return 1e-3;
  if (unit == "s") return 1.0;
  return std::nullopt;
}

inline void print_comparisons(const ComparingReporter& reporter, const std::vector<Comparison>& comparisons) {
  std::vector<SampledComparison> rows;
  for (const auto& c : comparisons) {
    auto ours = reporter.samples(c.ours), reference = reporter.samples(c.reference);
    if (!ours || !reference) continue;
    // Both sides in our unit when they are times in different units.
    const auto ours_unit = seconds_per(ours->second), reference_unit = seconds_per(reference->second);
    if (ours_unit && reference_unit && *ours_unit != *reference_unit)
      for (double& v : reference->first) v *= *reference_unit / *ours_unit;
    rows.push_back({c.what, std::move(ours->first), std::move(reference->first), ours->second, c.reference_is});
  }
  print_sampled_comparisons(rows);
}

enum class Order {
  as_declared,
  interleaved,  // the repetitions of all benchmarks shuffled together
};

inline int run_benchmarks(int argc, char** argv, const std::vector<Comparison>& comparisons,
                          Order order = Order::as_declared) {
  // Given first, so that the command line can still turn it off.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  if (order == Order::interleaved && !args.empty()) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_comparisons(reporter, comparisons);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kw::bench
