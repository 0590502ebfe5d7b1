/*
 * Turns pairs of steady-clock instants into fractional milliseconds and reduces lists of them to
 * printed lines, where every figure but the count comes from the same percentile function.
 */
#pragma once
// Summaries of end-to-end timings for the desktop benchmark programs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace wexlor::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Nearest-rank percentile (p in (0, 100]) of the samples; 0 when there are none.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  // With 5 samples, p = 50 gives ceil(2.5) = 3, the third smallest, and p = 95 gives ceil(4.75) =
  // 5, the largest.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

inline void print_summary(const std::string& what, const std::vector<double>& samples_ms) {
  if (samples_ms.empty()) {
    std::printf("%-34s no samples\n", what.c_str());
    return;
  }
  // A p of 0.0001 yields rank 1 for up to a million samples, hence the minimum.
  std::printf("%-34s median %7.1f ms   p95 %7.1f ms   min %7.1f   max %7.1f   (n=%zu)\n", what.c_str(),
              percentile(samples_ms, 50), percentile(samples_ms, 95), percentile(samples_ms, 0.0001),
              percentile(samples_ms, 100), samples_ms.size());
}

}  // namespace wexlor::bench
