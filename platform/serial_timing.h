#pragma once
/// The time-out rules of serial reads and writes, shared by every platform implementation.
/// Pure: the clock is only read where a caller leaves `now` to its default, nothing waits.
///
/// A read of `length` bytes with SerialTimeouts t:
///   interval 0xFFFFFFFF, no total     returns at once with what is buffered (one wait for
///                                     input only when nothing is: see ReturnsAtOnce)
///   total = multiplier x length + constant, when either is set: the read ends when it runs out
///   interval (other than 0 and 0xFFFFFFFF): once a byte has arrived, the read ends when no
///                                     further byte comes within the interval
///   interval 0xFFFFFFFF with a total  returns as soon as anything has arrived
///   neither                           waits until `length` bytes have arrived
/// A write's total (write multiplier x length + write constant, when either is set) bounds it
/// the same way. ReadWithTimeouts runs a read by these rules over what each platform
/// supplies: its port's input buffer, its wait for input, and its cancellation.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace zrccc {

using SerialClock = std::chrono::steady_clock;

/// Longest time-out taken literally (about 34 years); a serial time-out computed as
/// multiplier x length + constant can exceed what the clock can add without overflow.
inline constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 40;

inline SerialClock::time_point DeadlineAfter(std::uint64_t ms,
                                             SerialClock::time_point now = SerialClock::now()) {
  return now +
         std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongestTimeoutMs)));
}

/// Milliseconds left until `deadline`, rounded up so a wait never ends before it.
inline std::uint64_t MsUntil(SerialClock::time_point deadline,
                             SerialClock::time_point now = SerialClock::now()) {
  const auto left = deadline - now;
  if (left <= SerialClock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

inline bool ReturnsAtOnce(const SerialTimeouts& t) {
  return t.read_interval == 0xFFFFFFFFu && t.read_total_multiplier == 0 &&
         t.read_total_constant == 0;
}

/// The end of a write of `length` bytes, or nothing when the write has no total time-out.
inline std::optional<SerialClock::time_point> WriteDeadline(
    const SerialTimeouts& t, std::uint32_t length,
    SerialClock::time_point now = SerialClock::now()) {
  if (t.write_total_multiplier == 0 && t.write_total_constant == 0) return std::nullopt;
  return DeadlineAfter(std::uint64_t{t.write_total_multiplier} * length + t.write_total_constant,
                       now);
}

/// The course of one read that does not return at once: before each wait for input, Next
/// says whether the read is over and, if not, how long it may wait.
class SerialReadPlan {
 public:
  struct Wait {
    bool over = false;     // the read returns what it has
    bool bounded = false;  // a deadline applies: wait at most wait_ms
    std::uint64_t wait_ms = 0;
  };

  SerialReadPlan(const SerialTimeouts& t, std::uint32_t length,
                 SerialClock::time_point now = SerialClock::now())
      : interval_(t.read_interval),
        has_total_(t.read_total_multiplier != 0 || t.read_total_constant != 0),
        total_deadline_(DeadlineAfter(
            std::uint64_t{t.read_total_multiplier} * length + t.read_total_constant, now)),
        last_byte_(now) {}

  /// With `count` bytes read so far (fewer than the length asked for).
  Wait Next(std::uint32_t count, SerialClock::time_point now = SerialClock::now()) const {
    if (count > 0 && interval_ == 0xFFFFFFFFu) return {true};
    const bool has_interval = interval_ != 0 && interval_ != 0xFFFFFFFFu && count > 0;
    Wait w;
    w.wait_ms = kLongestTimeoutMs;
    if (has_total_) w.wait_ms = std::min(w.wait_ms, MsUntil(total_deadline_, now));
    if (has_interval) {
      w.wait_ms =
          std::min(w.wait_ms, MsUntil(last_byte_ + std::chrono::milliseconds(interval_), now));
    }
    w.bounded = has_total_ || has_interval;
    w.over = w.bounded && w.wait_ms == 0;
    return w;
  }
  /// Bytes arrived at `now`: the interval counts from here.
  void BytesArrived(SerialClock::time_point now = SerialClock::now()) { last_byte_ = now; }

 private:
  std::uint32_t interval_;
  bool has_total_;
  SerialClock::time_point total_deadline_;
  SerialClock::time_point last_byte_;
};

/// One ReadSerial of `length` (> 0) bytes into `buffer`, by the rules above. `io` is the
/// platform's port for this read:
///   std::uint32_t Take(std::uint8_t* out, std::uint32_t room)   bytes already buffered
///   OsError Fetch(std::uint64_t wait_ms, bool* woken)  wait up to wait_ms (kInfiniteWait: no
///       limit) for input or the read's wake event, then buffer what arrived; 0 also when
///       nothing did. *woken: the wake event was found set.
///   std::uint64_t LoopWait(const SerialReadPlan::Wait&)  the Fetch wait for a plan's step
///   bool Cancelled()   the calling thread was terminated
/// A read that returns at once waits `at_once_wait_ms` when nothing is buffered. A wake with
/// nothing read ends the read. *got is what was read, also with an error.
template <typename PortIo>
OsError ReadWithTimeouts(PortIo& io, const SerialTimeouts& t, std::uint8_t* buffer,
                         std::uint32_t length, std::uint32_t* got, std::uint64_t at_once_wait_ms,
                         OsError cancelled_error) {
  std::uint32_t count = io.Take(buffer, length);
  if (ReturnsAtOnce(t)) {
    if (count == 0) {
      bool woken = false;
      if (OsError e = io.Fetch(at_once_wait_ms, &woken)) return e;
      count = io.Take(buffer, length);
    }
    *got = count;
    return 0;
  }
  SerialReadPlan plan(t, length);
  while (count < length) {
    const SerialReadPlan::Wait next = plan.Next(count);
    if (next.over) break;
    if (io.Cancelled()) {
      *got = count;
      return cancelled_error;
    }
    bool woken = false;
    if (OsError e = io.Fetch(io.LoopWait(next), &woken)) {
      *got = count;
      return e;
    }
    const std::uint32_t more = io.Take(buffer + count, length - count);
    if (woken && count == 0 && more == 0) break;
    if (more > 0) {
      count += more;
      plan.BytesArrived();
    }
  }
  *got = count;
  return 0;
}

}  // namespace zrccc
