/*
 * Table-driven tests of the frame router. Each Case becomes one header from its pf, ps and sa,
 * plus its data and shared route bytes, and RouteFrame must return the expected target. The rule
 * string names the generated test. Two plain tests check which headers need the address or session
 * lock read, and which queue each delivering target names.
 */
#include "serial/router.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zrccc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = RouteTarget;

// One routing rule, read in order: name, header bytes, payload, shared bytes, expected target.
struct Case {
  const char* rule;
  std::uint8_t pf, ps, sa;
  Bytes data;
  RouteBytes bytes;  // own_address, rx_filter, tx_session_peer, rx_session_peer
  RouteTarget expect;
};

// Own address 0 and filter 0xFF, the values OpenLink in the peer fixture expects Open to report,
// with 0xFF in both session peer bytes.
constexpr RouteBytes kAfterOpen{0x00, 0xFF, 0xFF, 0xFF};
// Same as kAfterOpen but owning 0x80, so a ps of 0x80 addresses this node.
constexpr RouteBytes kOwn80{0x80, 0xFF, 0xFF, 0xFF};

// For example, ps 0x25 with filter 0x20 shares bit 0x20 and is expected on kCanRx, while filter
// 0x02 shares no bit with 0x25 (0x25 & 0x02 = 0) and is expected to be dropped.
const Case kCases[] = {
    // Frames for other nodes pass through the filter alone.
    {"Router_OtherNodeDefaultFilterAccepted", 0xEF, 0x25, 0x10, {1, 2}, kAfterOpen, T::kCanRx},
    {"Router_OtherNodeFilterZeroDropped",
     0xEF,
     0x25,
     0x10,
     {1, 2},
     {0, 0x00, 0xFF, 0xFF},
     T::kDrop},
    {"Router_OtherNodeFilterSharedBitAccepted",
     0xEF,
     0x25,
     0x10,
     {1, 2},
     {0, 0x20, 0xFF, 0xFF},
     T::kCanRx},
    {"Router_OtherNodeFilterNoSharedBitDropped",
     0xEF,
     0x25,
     0x10,
     {1, 2},
     {0, 0x02, 0xFF, 0xFF},
     T::kDrop},
    // PDU2 ignores every shared byte.
    {"Router_PduTwoAlwaysAccepted", 0xFE, 0xD8, 0x10, {}, {0, 0x00, 0xFF, 0xFF}, T::kCanRx},
    {"Router_PduTwoEvenWithPsEqualOwn", 0xF0, 0x00, 0x10, {0xFF}, {0, 0x00, 0xFF, 0xFF}, T::kCanRx},
    // Frames for this node.
    {"Router_OwnAddressAcceptedWhateverFilter",
     0xEF,
     0x80,
     0x10,
     {1},
     {0x80, 0x00, 0xFF, 0xFF},
     T::kCanRx},
    {"Router_AddressClaimToThisNode", 0xEE, 0x00, 0x10, {1, 2, 3}, kAfterOpen, T::kCanRx},
    {"Router_TpDtToThisNodeWithoutTransfer", 0xEB, 0x80, 0x10, {1, 2, 3}, kOwn80, T::kTpRx},
    {"Router_TpDtToOtherNodeIsOrdinary", 0xEB, 0x25, 0x10, {1, 2, 3}, kOwn80, T::kCanRx},
    {"Router_TpDtToOtherNodeFiltered",
     0xEB,
     0x25,
     0x10,
     {1, 2, 3},
     {0x80, 0x02, 0xFF, 0xFF},
     T::kDrop},
    {"Router_CtsFromAnySender", 0xEC, 0x80, 0x33, {17}, kOwn80, T::kTpTxControl},
    {"Router_EomaFromAnySender", 0xEC, 0x80, 0x33, {19}, kOwn80, T::kTpTxControl},
    {"Router_RtsToReceive", 0xEC, 0x80, 0x33, {16}, kOwn80, T::kTpRx},
    {"Router_BamToReceive", 0xEC, 0x80, 0x33, {32}, kOwn80, T::kTpRx},
    {"Router_UnknownControlDropped", 0xEC, 0x80, 0x33, {0x15}, kOwn80, T::kDrop},
    {"Router_ControlWithoutDataDropped", 0xEC, 0x80, 0x33, {}, kOwn80, T::kDrop},
    {"Router_TpCmToOtherNodeIsOrdinary", 0xEC, 0x25, 0x33, {17}, kOwn80, T::kCanRx},
    {"Router_BamToGlobalIsOtherNode", 0xEC, 0xFF, 0x33, {32}, kAfterOpen, T::kCanRx},
    {"Router_BamToGlobalWhenOwnIsGlobal",
     0xEC,
     0xFF,
     0x33,
     {32},
     {0xFF, 0xFF, 0xFF, 0xFF},
     T::kTpRx},
    // Aborts go to the transfer whose peer sent them.
    {"Router_AbortFromTxPeer", 0xEC, 0x00, 0x80, {255}, {0, 0xFF, 0x80, 0xFF}, T::kTpTxControl},
    {"Router_AbortFromRxPeer", 0xEC, 0x00, 0x80, {255}, {0, 0xFF, 0xFF, 0x80}, T::kTpRx},
    {"Router_AbortBothPeersTxWins",
     0xEC,
     0x00,
     0x80,
     {255},
     {0, 0xFF, 0x80, 0x80},
     T::kTpTxControl},
    {"Router_AbortFromStrangerDropped", 0xEC, 0x00, 0x80, {255}, {0, 0xFF, 0x81, 0x82}, T::kDrop},
    {"Router_AbortNoTransferFromFF", 0xEC, 0x00, 0xFF, {255}, kAfterOpen, T::kTpTxControl},
};

class RouterTable : public testing::TestWithParam<Case> {};

TEST_P(RouterTable, Decides) {
  const Case& c = GetParam();
  CanRecordHeader h{};
  // Fixed for every case, so only the table's fields vary between rows.
  h.priority = 6;
  h.pf = c.pf;
  h.ps = c.ps;
  h.sa = c.sa;
  // The header length follows the payload, so an empty payload gives length 0, as in the
  // control-without-data case.
  h.length.set(static_cast<std::uint16_t>(c.data.size()));
  EXPECT_EQ(RouteFrame(h, c.data, c.bytes), c.expect);
}

// gtest rejects duplicate or non-identifier names, so each rule must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RouterTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.rule);
                         });

TEST(Router, LocksAreNeededOnlyWhereTheyAreRead) {
  CanRecordHeader h{};
  h.pf = 0xFE;
  EXPECT_FALSE(RouteNeedsAddress(h));
  h.pf = 0xEF;
  h.ps = 0x80;
  EXPECT_TRUE(RouteNeedsAddress(h));
  // PF 0xEF with ps 0x80 needs the address lock but not the session lock; only pf 0xEC with ps
  // 0x80 needs the session lock here.
  EXPECT_FALSE(RouteNeedsSession(h, 0x80));
  h.pf = 0xEC;
  EXPECT_TRUE(RouteNeedsSession(h, 0x80));
  EXPECT_FALSE(RouteNeedsSession(h, 0x00));
}

// kDrop names no queue and is not checked.
TEST(Router, TargetsNameTheirQueues) {
  EXPECT_EQ(QueueFor(T::kCanRx), kCanRxQueue);
  EXPECT_EQ(QueueFor(T::kTpTxControl), kTpTxControlQueue);
  EXPECT_EQ(QueueFor(T::kTpRx), kTpRxQueue);
}

}  // namespace
}  // namespace zrccc
