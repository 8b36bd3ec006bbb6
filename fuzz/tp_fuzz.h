#pragma once
/// What the two transport-session targets decode and compare alike: the result of a queue
/// write, whether the two copies of a session asked for the same action, and the passing of
/// time against the threads' own answer wait.

#include <chrono>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "queue/queue_status.h"
#include "transport/tp_frames.h"
#include "transport/tp_wait.h"

namespace zrccc::fuzz {

/// A write's result: < F0 written; F0-F7 four time-outs (258); F8-FB queue closed (0);
/// FC-FF a failed wait with that error. Written once the input is spent.
inline QueueFailure WriteResult(FuzzInput& in) {
  if (in.empty()) return {};
  const std::uint8_t w = in.Byte();
  if (w < 0xF0) return {};
  if (w < 0xF8) return {true, kQueueTimeout};
  if (w < 0xFC) return {true, 0};
  return {true, w};
}

/// Moves `now` to the end of `wait`, where a read that nothing answers returns.
inline void RunOut(const AnswerWait& wait, MonotonicTime& now) {
  now += std::chrono::milliseconds(wait.LeftMs(now));
  ZRCCC_FUZZ_CHECK(wait.LeftMs(now) == 0);
}

/// Lets `elapsed_ms` pass before a frame arrives; false, with `now` at the end of `wait`, when
/// the wait runs out first.
inline bool ArrivesInTime(const AnswerWait& wait, MonotonicTime& now, std::uint32_t elapsed_ms) {
  if (elapsed_ms > wait.LeftMs(now)) {
    RunOut(wait, now);
    return false;
  }
  now += std::chrono::milliseconds(elapsed_ms);
  return true;
}

template <typename Step>
bool SameAction(const TpAction<Step>& a, const TpAction<Step>& b) {
  return a.step == b.step && a.timeout_ms == b.timeout_ms && a.error == b.error &&
         a.detail == b.detail && a.flush_control == b.flush_control &&
         a.continues_wait == b.continues_wait;
}

}  // namespace zrccc::fuzz
