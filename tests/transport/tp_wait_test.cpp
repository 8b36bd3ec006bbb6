// The answer wait's rule on its own: what is left of a wait at a given clock reading.
#include "transport/tp_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace zrccc {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct LeftCase {
  const char* name;
  MonotonicTime started;
  std::uint32_t timeout_ms;
  MonotonicTime now;
  std::uint32_t left_ms;
};

TEST(AnswerWaitTest, AnswerWait_LeftIsRoundedUpAndNeverBelowZero) {
  const MonotonicTime t0 = milliseconds(5'000);
  const LeftCase cases[] = {
      {"at the start: the whole wait", t0, 1250, t0, 1250},
      {"a millisecond before the end", t0, 1250, t0 + milliseconds(1249), 1},
      {"at the end", t0, 1250, t0 + milliseconds(1250), 0},
      {"long past the end", t0, 250, t0 + milliseconds(100'000), 0},
      {"part of a millisecond in: rounded up", t0, 250, t0 + microseconds(1), 250},
      {"part of a millisecond before the end", t0, 250, t0 + microseconds(249'999), 1},
      {"a clock whose epoch is far back", MonotonicTime{} - milliseconds(10), 250,
       MonotonicTime{} + milliseconds(40), 200},
      {"the longest wait", t0, 0xFFFFFFFEu, t0, 0xFFFFFFFEu},
      {"no wait at all", t0, 0, t0, 0},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWait wait;
    wait.Start(c.started, c.timeout_ms);
    EXPECT_EQ(wait.LeftMs(c.now), c.left_ms);
  }
}

// A read that goes on with the wait sees only what is left; a new Start begins it again.
TEST(AnswerWaitTest, AnswerWait_GoingOnKeepsTheDeadlineAndStartMovesIt) {
  AnswerWait wait;
  const MonotonicTime t0 = milliseconds(1);
  wait.Start(t0, 1250);
  EXPECT_EQ(wait.LeftMs(t0 + milliseconds(1000)), 250u);
  EXPECT_EQ(wait.LeftMs(t0 + milliseconds(1200)), 50u);
  wait.Start(t0 + milliseconds(1200), 250);
  EXPECT_EQ(wait.LeftMs(t0 + milliseconds(1200)), 250u);
  EXPECT_EQ(wait.LeftMs(t0 + milliseconds(1449)), 1u);
  EXPECT_EQ(wait.LeftMs(t0 + milliseconds(1450)), 0u);
}

}  // namespace
}  // namespace zrccc
