// The serial time-out rules both platforms follow, on a clock the test moves by hand.

#include "platform/serial_timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace zrccc {
namespace {

using std::chrono::milliseconds;

// All ones in 32 bits, used as the interval and as both read total fields below.
constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

// Field order is read interval, read total multiplier, read total constant, write multiplier,
// write constant; only the all-ones interval with both read totals zero returns at once.
TEST(SerialTiming, ReturnsAtOnceOnlyForTheMaximalIntervalAlone) {
  EXPECT_TRUE(ReturnsAtOnce({kMaxDword, 0, 0, 0, 0}));
  EXPECT_FALSE(ReturnsAtOnce({kMaxDword, 0, 1, 0, 0}));
  EXPECT_FALSE(ReturnsAtOnce({kMaxDword, 1, 0, 0, 0}));
  EXPECT_FALSE(ReturnsAtOnce({0, 0, 0, 0, 0}));
  EXPECT_FALSE(ReturnsAtOnce({10, 0, 0, 0, 0}));
}

// Each case: time-outs, a read of 10 bytes started at t0, `count` bytes read so far, the last
// of them (if any) at t0 + last_byte_ms, asked at t0 + now_ms.
TEST(SerialTiming, ReadPlanEndsAndBoundsEachWait) {
  struct Case {
    const char* rule;
    SerialTimeouts t;
    std::uint32_t count;
    int last_byte_ms;
    int now_ms;
    bool over;
    bool bounded;
    std::uint64_t wait_ms;  // checked when bounded
  };
  // For example, with interval 20 and total 60, a last byte at 30 ms ends the interval at 50, so
  // at 45 ms 5 remain; the largest total, all-ones×10 plus all-ones, needs 64 bits.
  const Case cases[] = {
      {"no time-outs: waits without end", {0, 0, 0, 0, 0}, 3, 0, 5000, false, false, 0},
      {"total = multiplier x length + constant", {0, 10, 100, 0, 0}, 0, 0, 50, false, true, 150},
      {"total run out", {0, 10, 100, 0, 0}, 4, 100, 200, true, true, 0},
      {"interval unused before the first byte", {20, 0, 0, 0, 0}, 0, 0, 500, false, false, 0},
      {"interval counts from the last byte", {20, 0, 0, 0, 0}, 2, 30, 40, false, true, 10},
      {"interval run out", {20, 0, 0, 0, 0}, 2, 30, 50, true, true, 0},
      {"the nearer of interval and total", {20, 0, 60, 0, 0}, 1, 30, 45, false, true, 5},
      {"total nearer than the interval", {20, 0, 60, 0, 0}, 1, 50, 55, false, true, 5},
      {"maximal interval with a total: anything ends it",
       {kMaxDword, 0, 60, 0, 0},
       1,
       5,
       6,
       true,
       false,
       0},
      {"maximal interval with a total, nothing yet",
       {kMaxDword, 0, 60, 0, 0},
       0,
       0,
       10,
       false,
       true,
       50},
      {"the largest total is taken literally",
       {0, kMaxDword, kMaxDword, 0, 0},
       0,
       0,
       0,
       false,
       true,
       std::uint64_t{kMaxDword} * 11},
  };
  // A default time point is the clock's epoch; every instant is an offset from it, so no real time
  // passes.
  const SerialClock::time_point t0{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    SerialReadPlan plan(c.t, 10, t0);
    // Only the last byte's arrival is reported, which is all the interval rule counts from.
    if (c.count > 0) plan.BytesArrived(t0 + milliseconds(c.last_byte_ms));
    const SerialReadPlan::Wait w = plan.Next(c.count, t0 + milliseconds(c.now_ms));
    EXPECT_EQ(w.over, c.over);
    // A finished plan's other fields are not checked, and wait_ms only when the wait is bounded.
    if (!c.over) {
      EXPECT_EQ(w.bounded, c.bounded);
      if (c.bounded) {
        EXPECT_EQ(w.wait_ms, c.wait_ms);
      }
    }
  }
}

TEST(SerialTiming, WriteDeadlineOnlyWithATotal) {
  const SerialClock::time_point t0{};
  EXPECT_FALSE(WriteDeadline({0, 0, 0, 0, 0}, 100, t0).has_value());
  // The deadline is write multiplier × length + write constant: 2×100+30 = 230 ms; a zero length
  // still gets the constant.
  EXPECT_EQ(WriteDeadline({0, 0, 0, 2, 30}, 100, t0), t0 + milliseconds(230));
  EXPECT_EQ(WriteDeadline({0, 0, 0, 0, 30}, 0, t0), t0 + milliseconds(30));
}

TEST(SerialTiming, MsUntilRoundsUpAndNeverGoesNegative) {
  const SerialClock::time_point t0{};
  // 1500 µs rounds up to 2 ms, and a deadline already past gives 0.
  EXPECT_EQ(MsUntil(t0 + std::chrono::microseconds(1500), t0), 2u);
  EXPECT_EQ(MsUntil(t0, t0 + milliseconds(5)), 0u);
  EXPECT_EQ(MsUntil(DeadlineAfter(7, t0), t0), 7u);
  // Beyond the clock's reach a deadline is cut to the longest time-out.
  EXPECT_EQ(MsUntil(DeadlineAfter(~std::uint64_t{0}, t0), t0), kLongestTimeoutMs);
}

}  // namespace
}  // namespace zrccc
