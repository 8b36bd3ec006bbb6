#pragma once
/// AnswerWait: the time a transport thread still waits for an answer from its peer. A wait
/// starts with its full length; reads that go on with it get only what is left, so frames
/// that answer nothing cannot stretch it. Pure: the caller passes the platform's clock
/// reading (Platform::Now) to each call, so the threads, the tests and the fuzz targets share
/// this one deadline rule. Owned by one thread; no I/O.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace zrccc {

class AnswerWait {
 public:
  void Start(MonotonicTime now, std::uint32_t timeout_ms) {
    deadline_ = now + std::chrono::milliseconds(timeout_ms);
  }
  /// Milliseconds left at `now`, rounded up so a read never ends before the deadline; 0 once
  /// it has passed.
  std::uint32_t LeftMs(MonotonicTime now) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    return static_cast<std::uint32_t>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

 private:
  MonotonicTime deadline_{};
};

}  // namespace zrccc
