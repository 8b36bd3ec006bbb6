#pragma once
/// AnswerWait: the time a transport thread still waits for an answer from its peer. A wait
/// starts with its full length; reads that go on with it get only what is left, so frames
/// that answer nothing cannot stretch it. Owned by one thread; no I/O.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zrccc {

class AnswerWait {
 public:
  using Clock = std::chrono::steady_clock;

  void Start(std::uint32_t timeout_ms) {
    deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  /// Milliseconds left, rounded up so a read never ends before the deadline; 0 once passed.
  std::uint32_t LeftMs() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    return static_cast<std::uint32_t>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

 private:
  Clock::time_point deadline_{};
};

}  // namespace zrccc
