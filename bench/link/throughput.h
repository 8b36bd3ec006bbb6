#pragma once
/// What the two throughput figures (1 receive, 2 send) share: their result, the start of the
/// window in which allocations are counted (figure 6), and how a run's values are recorded.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "bench/common/seq_check.h"
#include "bench/link/runner.h"

namespace zrccc::bench {

struct Throughput {
  double frames_per_s = 0;
  double cpu_s_per_100k = 0;
  double allocs_per_frame = std::nan("");  // nan: too few frames for a steady-state window
  bool capped = false;
  Integrity integrity;
};

/// The steady-state window for counting allocations opens after this many frames.
inline std::uint64_t WarmUp(std::uint64_t n) {
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(n / 10, 500));
}

/// Adds the values of one run of `figure` ("receive" or "send") and prints its progress line.
void RecordThroughput(const std::string& figure, const Throughput& t, Side side, int round,
                      const Options& o, Results& out);

}  // namespace zrccc::bench
