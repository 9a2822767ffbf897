/*
 * Selects one measured sample, never an interpolated value, by partially ordering its own copy.
 */
#pragma once
// The statistics every latency benchmark reports.
#include <algorithm>
#include <cmath>
#include <vector>

namespace kw::bench {

// Nearest-rank percentile.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  // Five values at q 0.5 give rank 3, index 2; the clamp keeps q 0 from stepping before the start.
  const auto k = values.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(rank, 1, values.size()) - 1);
  std::nth_element(values.begin(), k, values.end());
  return *k;
}

}  // namespace kw::bench
