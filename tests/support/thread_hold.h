#pragma once
// ThreadHold: keeps one library thread of an open core parked inside its next stop poll (a
// zero wait on an event) until released, so the queue it reads fills while the thread still
// runs. A write is refused once a thread on its road has ended; a held thread has not, so
// tests of the host queues themselves use this instead of ending the reader.
//
// Arm before the thread is needed idle; Held() waits until it is parked. It goes on (its poll
// is then forwarded as usual) when Release() is called, by the destructor too, or when its
// stop event is set, so Close stops it as any other thread.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/faulty_platform.h"
#include "tests/support/wait_for.h"

namespace zrccc::testing {

class ThreadHold {
 public:
  static constexpr std::uint32_t kLookMs = 5;

  ThreadHold() = default;
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;
  ~ThreadHold() { Release(); }

  /// Parks `thread` at its next stop poll. The rule lives in `faulty` until it fires once.
  void Arm(FaultyPlatform& faulty, ThreadHandle thread) {
    faulty.FailWhen(
        FaultyPlatform::Op::WaitEvent,
        [this, thread, &faulty](const FaultyPlatform::Call& c) {
          if (c.caller != thread || c.timeout_ms != 0) return false;
          held_ = true;
          // Stop events are manual-reset: looking at one with a wait leaves it set.
          WaitFor(
              [&] {
                return released_.load() ||
                       faulty.WaitEvent(c.event, kLookMs).status == kWaitSignalled;
              },
              std::chrono::minutes(2));
          return false;
        },
        0, 1);
  }

  /// True once the thread is parked; false if it did not reach its poll in time.
  bool Held() const {
    return WaitFor([this] { return held_.load(); });
  }

  void Release() { released_ = true; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
};

}  // namespace zrccc::testing
