// The chaos soak's ledger: how each message of a stream is judged once it has settled.
#include "bench/soak/chaos_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zrccc::soak {
namespace {

// A message is judged once this long has passed since its hand-over, so Settle(1050) judges only
// the one handed over at 0, because 100 + 1000 is still ahead.
constexpr std::int64_t kSettleMs = 1000;
// The kind passed to Lossy; an excused loss is counted under this index of lost_in_spell.
constexpr int kDrop = 3;

// Three messages handed over at 0, 100 and 200 ms; each case says what became of them and
// what the verdict must be once all have settled.
struct Case {
  const char* name;
  std::function<void(StreamLedger&)> fate;
  Verdict expected;
};

// Builds an expected verdict from a default one, so every field a case does not set must stay at
// its default.
Verdict With(std::function<void(Verdict&)> set) {
  Verdict v;
  set(v);
  return v;
}

// Lets gtest name a failing parameter by its case name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class LedgerTest : public ::testing::TestWithParam<Case> {};

TEST_P(LedgerTest, JudgesEachMessageOnceSettled) {
  const Case& c = GetParam();
  StreamLedger ledger(kSettleMs);
  // Sequence numbers 0, 1 and 2 are handed over at 0, 100 and 200 ms.
  for (std::uint32_t seq = 0; seq < 3; ++seq) ledger.Sent(seq, 100 * seq);
  c.fate(ledger);
  ledger.Settle(1050);  // only the first has settled
  EXPECT_EQ(ledger.pending(), 2u);
  // 1150 is past 100 + 1000, so the second is judged too; the third waits until 1200.
  ledger.Settle(1150);
  EXPECT_EQ(ledger.pending(), 1u);
  // Judges whatever is still pending, whatever the time.
  ledger.Finish();
  const Verdict& v = ledger.verdict();
  const Verdict& e = c.expected;
  EXPECT_EQ(v.sent, 3u);
  EXPECT_EQ(v.delivered, e.delivered);
  EXPECT_EQ(v.reported, e.reported);
  EXPECT_EQ(v.refused, e.refused);
  EXPECT_EQ(v.reported_yet_delivered, e.reported_yet_delivered);
  EXPECT_EQ(v.lost_in_spell, e.lost_in_spell);
  EXPECT_EQ(v.lost, e.lost);
  EXPECT_EQ(v.doubled, e.doubled);
  EXPECT_EQ(v.reordered, e.reordered);
  EXPECT_EQ(v.damaged, e.damaged);
  EXPECT_EQ(v.unknown, e.unknown);
  // The derived violation count must agree as well as each field.
  EXPECT_EQ(v.violations(), e.violations());
}

INSTANTIATE_TEST_SUITE_P(
    Fates, LedgerTest,
    ::testing::Values(
        Case{"AllDelivered",
             [](StreamLedger& l) {
               for (std::uint32_t s = 0; s < 3; ++s) l.Delivered(s, true);
             },
             With([](Verdict& v) { v.delivered = 3; })},
        Case{"OneLostOutsideAnySpell",
             [](StreamLedger& l) {
               l.Delivered(0, true);
               l.Delivered(2, true);
             },
             With([](Verdict& v) {
               v.delivered = 2;
               v.lost = 1;
             })},
        // The window covers only the second message's hand-over; its end is exclusive.
        Case{"LostInsideASpellIsExcused",
             [](StreamLedger& l) {
               // The window [50, 200) covers the hand-over at 100 only, so message 1 is excused,
               // and message 2, handed over at 200, is an ordinary loss.
               l.Lossy(50, 200, kDrop);
               l.Delivered(0, true);
             },
             With([](Verdict& v) {
               v.delivered = 1;
               v.lost_in_spell[kDrop] = 1;
               v.lost = 1;
             })},
        Case{"ReportedOrRefused",
             [](StreamLedger& l) {
               l.Reported(0);
               l.Refused(1);
               l.Reported(2);
               // A message both reported and delivered counts as delivered and as
               // reported_yet_delivered, not as reported.
               l.Delivered(2, true);
             },
             With([](Verdict& v) {
               v.reported = 1;
               v.refused = 1;
               v.delivered = 1;
               v.reported_yet_delivered = 1;
             })},
        Case{"DoubledReorderedDamaged",
             [](StreamLedger& l) {
               // 1 before 0 is one reorder, the second 0 is doubled, and 2 with wrong bytes is
               // damaged yet still delivered, so delivered is 3.
               l.Delivered(1, true);
               l.Delivered(0, true);
               l.Delivered(0, true);
               l.Delivered(2, false);
             },
             With([](Verdict& v) {
               v.delivered = 3;
               v.reordered = 1;
               v.doubled = 1;
               v.damaged = 1;
             })},
        Case{"ANumberNeverSent",
             [](StreamLedger& l) {
               // 3 was never sent: it counts as unknown, not as delivered.
               for (std::uint32_t s = 0; s < 4; ++s) l.Delivered(s, true);
             },
             With([](Verdict& v) {
               v.delivered = 3;
               v.unknown = 1;
             })}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LedgerTest, AnArrivalAfterItsMessageWasJudgedIsLate) {
  StreamLedger ledger(kSettleMs);
  ledger.Sent(0, 0);
  // At 2000 the message is past its settle time, so it is judged lost before it arrives.
  ledger.Settle(2000);
  ledger.Delivered(0, true);
  // The late arrival is counted as late and leaves the loss standing.
  EXPECT_EQ(ledger.verdict().lost, 1u);
  EXPECT_EQ(ledger.verdict().late, 1u);
}

}  // namespace
}  // namespace zrccc::soak
