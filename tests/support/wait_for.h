#pragma once
// The one way a test waits for a condition that another thread or process brings about.
// WaitFor asks the predicate again and again, sleeping a little longer after each miss (from
// 1 ms, doubling, to at most kMaxWaitPause), so a quick condition is seen at once and a slow
// one costs next to no processor time. The bound limits a failure only: a condition that holds
// ends the wait at once, so bounds are generous, for a loaded two-core machine, the sanitizer
// builds and wine.
// Header-only and portable: the Windows tests use it too. The predicate runs on the calling
// thread only; it must be safe to call repeatedly.

#include <algorithm>
#include <chrono>
#include <thread>

namespace zrccc::testing {

/// The bound when a test names none: long enough for the slowest build flavour.
inline constexpr std::chrono::milliseconds kGenerousWait{10'000};
/// The longest sleep between two looks, so a condition is seen within this of coming true.
inline constexpr std::chrono::milliseconds kMaxWaitPause{16};

/// True as soon as `done()` returns true; false when it still did not once `timeout` passed.
/// `done` is asked once more at the deadline, so a condition that came true during the last
/// sleep counts.
template <typename Predicate>
bool WaitFor(Predicate&& done, std::chrono::milliseconds timeout = kGenerousWait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  Clock::duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (done()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kMaxWaitPause);
  }
}

}  // namespace zrccc::testing
