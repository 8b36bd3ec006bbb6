#pragma once
/// What the two transport-session targets decode and compare alike: the result of a queue
/// write, and whether the two copies of a session asked for the same action.

#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "queue/queue_status.h"
#include "transport/tp_frames.h"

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

template <typename Step>
bool SameAction(const TpAction<Step>& a, const TpAction<Step>& b) {
  return a.step == b.step && a.timeout_ms == b.timeout_ms && a.error == b.error &&
         a.detail == b.detail && a.flush_control == b.flush_control &&
         a.continues_wait == b.continues_wait;
}

}  // namespace zrccc::fuzz
