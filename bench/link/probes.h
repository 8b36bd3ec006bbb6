#pragma once
/// What the link benchmark reads about its own process: the threads it runs, the processor
/// time and context switches of chosen threads (from /proc/self/task), and a count of heap
/// allocations (operator new, replaced in alloc_count.cpp).
///
/// Reading a thread's figures allocates nothing, so it may happen inside a window in which
/// allocations are counted. Listing the threads allocates.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zrccc::bench {

/// The calling thread's id as /proc names it.
pid_t ThreadId();
/// Every thread of the process now, sorted.
std::vector<pid_t> TaskIds();
/// Threads in `after` and not in `before` (both sorted).
std::vector<pid_t> NewTasks(const std::vector<pid_t>& before, const std::vector<pid_t>& after);

struct ThreadUsage {
  std::uint64_t run_ns = 0;    // time on a processor (schedstat, first field)
  std::uint64_t switches = 0;  // voluntary + non-voluntary context switches (status)
  ThreadUsage& operator+=(const ThreadUsage& o) {
    run_ns += o.run_ns;
    switches += o.switches;
    return *this;
  }
};
inline ThreadUsage operator-(ThreadUsage a, const ThreadUsage& b) {
  a.run_ns -= b.run_ns;
  a.switches -= b.switches;
  return a;
}

/// Figures of one thread; zero when it has ended.
ThreadUsage UsageOf(pid_t tid);
/// The sum over `tids`.
ThreadUsage UsageOf(const std::vector<pid_t>& tids);

/// Heap allocations (every form of operator new) made so far by threads that are counted.
std::uint64_t Allocations();
/// Makes the calling thread's allocations uncounted: the benchmark's own converter side.
void UncountThisThread();

}  // namespace zrccc::bench
