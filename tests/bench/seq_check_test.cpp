/*
 * Checks SeqCheck, which takes arrivals by sequence number and reports, on Finish, how many were
 * lost, doubled, reordered, damaged or cut off. The table runs each case through SeqCheck(count)
 * when window is kBounded, or through SeqCheck::Unbounded(window) otherwise. The unbounded form
 * remembers only the last window numbers, so a double or a late first copy older than that cannot
 * be told apart. A second test covers arrivals that cannot be read, the counters kept by callers,
 * and the adding up of Integrity results.
 */
#include "bench/common/seq_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zrccc::bench {
namespace {

// A window of 0 selects the bounded form, which knows every number from 0 to count - 1.
constexpr std::size_t kBounded = 0;  // Case::window for SeqCheck(count)

struct Take {
  std::uint32_t seq;
  // False means the bytes did not match those sent, which counts as damaged.
  bool exact = true;
};

struct Case {
  const char* name;
  std::size_t window;  // kBounded, else SeqCheck::Unbounded(window)
  std::size_t count;   // with kBounded
  std::vector<Take> takes;
  std::uint64_t sent;
  // False means a capped run, so a missing tail counts as cut rather than lost.
  bool complete;
  // What Finish must report.
  std::uint64_t lost, doubled, reordered, damaged, cut;
};

TEST(SeqCheck_Table, CountsEachFaultOnce) {
  // Each case lists lost, doubled, reordered, damaged and cut in that order. In the jump past the
  // whole window, 0, 1 and 100 leave 2 to 99 missing; 99 then arrives late as one reorder, so 97
  // are lost, and the second 100 is a double.
  const Case cases[] = {
      {"in order", kBounded, 5, {{0}, {1}, {2}, {3}, {4}}, 5, true, 0, 0, 0, 0, 0},
      {"one lost in the middle is one loss",
       kBounded,
       6,
       {{0}, {1}, {3}, {4}, {5}},
       6,
       true,
       1,
       0,
       0,
       0,
       0},
      {"a swapped pair is one reorder", kBounded, 4, {{0}, {2}, {1}, {3}}, 4, true, 0, 0, 1, 0, 0},
      {"a double", kBounded, 3, {{0}, {1}, {1}, {2}}, 3, true, 0, 1, 0, 0, 0},
      {"a double of an earlier one", kBounded, 4, {{0}, {1}, {2}, {0}}, 3, true, 0, 1, 0, 0, 0},
      {"bytes not as sent", kBounded, 3, {{0}, {1, false}, {2}}, 3, true, 0, 0, 0, 1, 0},
      {"a number past the count was never sent",
       kBounded,
       3,
       {{0}, {7}, {1}, {2}},
       3,
       true,
       0,
       0,
       0,
       1,
       0},
      {"missing tail of a complete run is lost", kBounded, 5, {{0}, {1}}, 5, true, 3, 0, 0, 0, 0},
      {"missing tail of a capped run is cut off", kBounded, 5, {{0}, {1}}, 5, false, 0, 0, 0, 0, 3},
      {"nothing arrived", kBounded, 4, {}, 4, true, 4, 0, 0, 0, 0},
      {"unbounded: in order past the window",
       4,
       0,
       {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}},
       10,
       true,
       0,
       0,
       0,
       0,
       0},
      {"unbounded: a double inside the window",
       4,
       0,
       {{0}, {1}, {2}, {3}, {4}, {3}},
       5,
       true,
       0,
       1,
       0,
       0,
       0},
      // Slots 2, 3 and 0 are cleared for 2..4 as 5 arrives: 4 is new, not a double of 0.
      {"unbounded: a jump clears the slots it passes",
       4,
       0,
       {{0}, {1}, {5}, {4}, {5}},
       6,
       true,
       2,
       1,
       1,
       0,
       0},
      {"unbounded: a jump past the whole window",
       4,
       0,
       {{0}, {1}, {100}, {99}, {100}},
       101,
       true,
       97,
       1,
       1,
       0,
       0},
      // Too far behind to tell a double from a late first copy: reordered, and still lost.
      {"unbounded: a very late number",
       4,
       0,
       {{0}, {1}, {3}, {4}, {5}, {6}, {7}, {8}, {2}},
       9,
       true,
       1,
       0,
       1,
       0,
       0},
      {"unbounded: a very old double",
       4,
       0,
       {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {0}},
       7,
       true,
       0,
       0,
       1,
       0,
       0},
  };
  for (const Case& c : cases) {
    SeqCheck check = c.window == kBounded ? SeqCheck(c.count) : SeqCheck::Unbounded(c.window);
    for (const Take& t : c.takes) check.Take(t.seq, t.exact);
    const Integrity got = check.Finish(c.sent, c.complete);
    // Every Take is checked, including a number out of range.
    EXPECT_EQ(got.checked, c.takes.size()) << c.name;
    EXPECT_EQ(got.lost, c.lost) << c.name;
    EXPECT_EQ(got.doubled, c.doubled) << c.name;
    EXPECT_EQ(got.reordered, c.reordered) << c.name;
    EXPECT_EQ(got.damaged, c.damaged) << c.name;
    EXPECT_EQ(got.cut, c.cut) << c.name;
    // Cut does not spoil clean: a capped run with a missing tail still passes.
    EXPECT_EQ(got.clean(), c.lost + c.doubled + c.reordered + c.damaged == 0) << c.name;
  }
}

TEST(SeqCheck, UnreadableArrivalIsDamagedAndCallersCountTheirOwn) {
  SeqCheck check(2);
  check.Take(0);
  // Counts an arrival with no readable number as checked and damaged, so checked is 2 Takes plus
  // 1.
  check.Damaged();
  // Reports and errors are counted only by callers, through counts().
  ++check.counts().reports;
  ++check.counts().errors;
  check.Take(1);
  const Integrity got = check.Finish(2, true);
  EXPECT_EQ(got.checked, 3u);
  EXPECT_EQ(got.damaged, 1u);
  EXPECT_EQ(got.lost, 0u);
  EXPECT_EQ(got.reports, 1u);
  EXPECT_EQ(got.errors, 1u);
  Integrity sum = got;
  // Adding sums each field, so checked doubles to 6, and the damaged ones keep the sum from being
  // clean.
  sum += got;
  EXPECT_EQ(sum.checked, 6u);
  EXPECT_EQ(sum.errors, 2u);
  EXPECT_FALSE(sum.clean());
}

}  // namespace
}  // namespace zrccc::bench
