// The receiving side of transfers, driven by scripted frames: no threads, no clock.
// This node is 0x1C; the peer is 0x80; both session bytes are 0xFF at the start.

#include "transport/tp_rx_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/transport/tp_test_util.h"

namespace zrccc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The node's own address is the destination of every scripted frame and the source of every frame
// this node writes.
constexpr std::uint8_t kSelf = 0x1C;
constexpr std::uint8_t kPeer = 0x80;
// The control group carries every frame type told apart by byte 0: 0x10 RTS, 0x11 CTS, 0x13 EOMA,
// 0x20 BAM and 0xFF abort. Numbered packets go in the data group.
constexpr std::uint8_t kCm = kPfTpConnection;
constexpr std::uint8_t kDt = kPfTpData;

// RTS from `from` for `size` bytes in `packets` packets, Proprietary A (PGN 0x00EF00).
ReadInput Rts(std::uint8_t size, std::uint8_t packets, std::uint8_t from = kPeer) {
  // Byte 0 is 0x10. Bytes 1 and 2 give the size high byte first, so this helper always writes 0 as
  // the high byte and stays below 256. Byte 3 is the packet count and byte 4 is 0xFF. Bytes 5 to 7
  // are the page bits, PF and PS.
  return Frame(kCm, kSelf, from, {0x10, 0x00, size, packets, 0xFF, 0x00, 0xEF, 0x00});
}
// Packet `seq` of a message whose byte i is i + 1.
ReadInput Packet(std::uint8_t seq, std::uint8_t from = kPeer) {
  // Packet 2 carries bytes 8 to 14 and packet 3 carries bytes 15 to 21. So packets 1 to n laid end
  // to end equal Sequence(7 * n).
  const auto b = [seq](int i) { return static_cast<std::uint8_t>(7 * (seq - 1) + i + 1); };
  return Frame(kDt, kSelf, from, {seq, b(0), b(1), b(2), b(3), b(4), b(5), b(6)});
}
// Bytes 1, 2, ..., n, as a transfer of n bytes from Packet() should deliver them.
Bytes Sequence(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

// Each test starts with a fresh session and both session bytes unclaimed.
struct RxFixture : ::testing::Test {
  TpRxSession rx;
  // The first byte is the peer this node sends to and the second the peer it receives from, as the
  // refusal reports and WhileSendingNoRefusalIsSent show.
  SessionBytes session{kNoSessionPeer, kNoSessionPeer};
};

TEST_F(RxFixture, TwentyByteMessageByteForByte) {
  RxScript script;
  script.frames = {Frame(kCm, kSelf, kPeer, {0x10, 0x00, 0x14, 0x03, 0xFF, 0x00, 0xEF, 0x00}),
                   Frame(kDt, kSelf, kPeer, {1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}),
                   Frame(kDt, kSelf, kPeer, {2, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}),
                   // Byte 7 of packet 3 lies past the 20 bytes and is ignored.
                   Frame(kDt, kSelf, kPeer, {3, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x99})};
  // The run records what the session wrote (sent), what it delivered and reported, how often it
  // released its claim and the time-out of each read.
  RxRun run = RunRx(rx, session, script);
  ASSERT_THAT(run.sent, SizeIs(2));
  // CTS for all three packets from packet 1, from 0x1C to 0x80.
  EXPECT_EQ(run.sent[0].pf, kCm);
  EXPECT_EQ(run.sent[0].ps, kPeer);
  EXPECT_EQ(run.sent[0].sa, kSelf);
  EXPECT_EQ(run.sent[0].priority, 6);
  // A CTS holds 0x11, then the number of packets allowed (3), then the next packet number (1),
  // then two 0xFF bytes, then the RTS's three PGN bytes echoed unchanged.
  EXPECT_THAT(run.sent[0].data, ElementsAre(0x11, 0x03, 0x01, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  // EOMA: 20 bytes high byte first, 3 packets.
  EXPECT_THAT(run.sent[1].data, ElementsAre(0x13, 0x00, 0x14, 0x03, 0xFF, 0x00, 0xEF, 0x00));

  ASSERT_THAT(run.delivered, SizeIs(1));
  const CanRecord& m = run.delivered[0];
  // The delivered record has code 0 and takes its PF and PS from RTS bytes 6 and 7, with the peer
  // as its source.
  EXPECT_EQ(m.header.code.get(), 0u);
  EXPECT_EQ(m.header.pf, 0xEF);
  EXPECT_EQ(m.header.ps, 0x00);
  EXPECT_EQ(m.header.sa, kPeer);
  EXPECT_EQ(m.header.reserved, 0);
  EXPECT_EQ(m.header.data_page, 0);
  EXPECT_THAT(DataOf(m), ElementsAreArray(Sequence(20)));
  // 36 for 20 data bytes: the record adds 16 bytes around its data.
  EXPECT_EQ(m.wire_size(), 36u);
  EXPECT_THAT(run.reports, IsEmpty());
  // A completed transfer frees rx_session_peer exactly once.
  EXPECT_EQ(run.releases, 1);
  EXPECT_EQ(session.rx_session_peer, kNoSessionPeer);
  // 1250 ms for the first packet, 250 ms for each one after it.
  EXPECT_THAT(run.read_timeouts, ElementsAre(1250u, 250u, 250u));
}

// The steps are driven by hand. AdmitLocked claims rx_session_peer and has the CTS ready in
// outgoing() before anything is written, so a failed CTS write still finds the claim in place.
TEST_F(RxFixture, ClaimIsMadeBeforeTheCtsIsWritten) {
  ReadInput rts = Rts(20, 3);
  rx.incoming() = rts.record;
  ASSERT_EQ(rx.OnFrameRead(kQueueOk, 0, rts.delivered).step, TpRxSession::Step::kAdmit);
  EXPECT_EQ(rx.AdmitLocked(session).step, TpRxSession::Step::kWriteFrame);
  EXPECT_EQ(session.rx_session_peer, kPeer);
  EXPECT_EQ(session.tx_session_peer, kNoSessionPeer);
  EXPECT_EQ(rx.outgoing().data[0], 0x11);
}

// 42 bytes are six full packets of 7, and 43 is refused in TpRxRefusal. The EOMA's 0x2A is 42.
TEST_F(RxFixture, FortyTwoBytesAreTheLargestAccepted) {
  RxRun run =
      RunRx(rx, session,
            {{Rts(42, 6), Packet(1), Packet(2), Packet(3), Packet(4), Packet(5), Packet(6)}});
  ASSERT_THAT(run.delivered, SizeIs(1));
  EXPECT_THAT(DataOf(run.delivered[0]), ElementsAreArray(Sequence(42)));
  EXPECT_THAT(run.sent.back().data, ElementsAre(0x13, 0x00, 0x2A, 0x06, 0xFF, 0x00, 0xEF, 0x00));
}

// RTS byte 5, 0x03, sets both the reserved and the data page bit. 0xFE and 0xD8 become PF and PS,
// and the CTS echoes all three bytes.
TEST_F(RxFixture, PageBitsAndPduTwoGroupReachTheDeliveredRecord) {
  RxRun run = RunRx(rx, session,
                    {{Frame(kCm, kSelf, kPeer, {0x10, 0x00, 0x09, 0x02, 0xFF, 0x03, 0xFE, 0xD8}),
                      Packet(1), Packet(2)}});
  ASSERT_THAT(run.delivered, SizeIs(1));
  const CanRecordHeader& h = run.delivered[0].header;
  EXPECT_EQ(h.reserved, 1);
  EXPECT_EQ(h.data_page, 1);
  EXPECT_EQ(h.pf, 0xFE);
  EXPECT_EQ(h.ps, 0xD8);
  EXPECT_THAT(run.sent[0].data, ElementsAre(0x11, 0x02, 0x01, 0xFF, 0xFF, 0x03, 0xFE, 0xD8));
}

// RTSs this node refuses: an abort to the sender with the RTS's PGN bytes, reason 6, and a
// report of the session bytes, the size asked for and the limit.
struct RefusalCase {
  const char* name;
  SessionBytes session;
  ReadInput rts;
  // Expected report data: the tx and rx session bytes, then the size as read high byte first, then
  // the limit 0x002A, which is 42.
  Bytes report;
};

class TpRxRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TpRxRefusal, AbortsToTheSenderAndReportsReasonSix) {
  const RefusalCase& c = GetParam();
  TpRxSession rx;
  SessionBytes session = c.session;
  RxRun run = RunRx(rx, session, {{c.rts}});

  ASSERT_THAT(run.sent, SizeIs(1));
  EXPECT_EQ(run.sent[0].ps, c.rts.record.header.sa);
  EXPECT_EQ(run.sent[0].sa, kSelf);
  // This node's aborts carry 0xFF in byte 1 as well. The reason shows only in the report code.
  EXPECT_THAT(run.sent[0].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, c.rts.record.data[5],
                                            c.rts.record.data[6], c.rts.record.data[7]));
  ASSERT_THAT(run.reports, SizeIs(1));
  // Report codes end in the reason: 1 peer abort, 2 time-out, 3 retransmissions used up, 4
  // unexpected frame from the peer, 5 frame outside the transfer, 6 refusal.
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'006u);
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAreArray(c.report));
  EXPECT_THAT(run.delivered, IsEmpty());
  EXPECT_EQ(session.tx_session_peer,
            c.session.tx_session_peer);  // nothing claimed, nothing taken away
}

// The first case asks for 43 bytes, one over the limit. The third is refused because
// tx_session_peer holds 0x26. The last reads its size as 0x0100, which is 256, from node 0x33.
INSTANTIATE_TEST_SUITE_P(
    Refused, TpRxRefusal,
    ::testing::Values(
        RefusalCase{
            "FortyThreeBytes", {0xFF, 0xFF}, Rts(43, 7), {0xFF, 0xFF, 0x00, 0x2B, 0x00, 0x2A}},
        // 20 bytes written least significant byte first reads as 5120.
        RefusalCase{"SizeLowByteFirst",
                    {0xFF, 0xFF},
                    Frame(kCm, kSelf, kPeer, {0x10, 0x14, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00}),
                    {0xFF, 0xFF, 0x14, 0x00, 0x00, 0x2A}},
        RefusalCase{
            "WhileThisNodeSends", {0x26, 0xFF}, Rts(10, 2), {0x26, 0xFF, 0x00, 0x0A, 0x00, 0x2A}},
        RefusalCase{"OtherGroupBytes",
                    {0xFF, 0xFF},
                    Frame(kCm, kSelf, 0x33, {0x10, 0x01, 0x00, 0x25, 0xFF, 0x01, 0xFE, 0xD8}),
                    {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x2A}}),
    [](const auto& info) { return std::string(info.param.name); });

// After packet 1, packet 3 draws a CTS for 2 packets starting at 2. The second packet 3 comes
// while 2 is awaited and is dropped without another CTS. Then packets 2 and 3 complete the
// message.
TEST_F(RxFixture, OutOfOrderPacketDrawsOneRetransmissionAndRepeatsAreDroppedMeanwhile) {
  RxRun run =
      RunRx(rx, session, {{Rts(20, 3), Packet(1), Packet(3), Packet(3), Packet(2), Packet(3)}});
  ASSERT_THAT(run.sent, SizeIs(3));  // CTS, retransmission CTS, EOMA
  EXPECT_THAT(run.sent[1].data, ElementsAre(0x11, 0x02, 0x02, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_EQ(run.sent[2].data[0], 0x13);
  ASSERT_THAT(run.delivered, SizeIs(1));
  EXPECT_THAT(DataOf(run.delivered[0]), ElementsAreArray(Sequence(20)));
}

// The gaps run like this. Packet 3 instead of 2 asks for 4 packets from 2, 4 instead of 3 asks for
// 3 from 3, and 5 instead of 4 asks for 2 from 4. Each count is the packets left up to 5. Packet 1
// in place of 5 is the fourth gap.
TEST_F(RxFixture, OutOfOrderAfterThreeRetransmissionsEndsWithReasonThree) {
  // 35 bytes, 5 packets. Each gap draws a retransmission CTS that the next packet in order
  // clears; the fourth gap finds three already sent.
  RxRun run = RunRx(rx, session,
                    {{Rts(35, 5), Packet(1), Packet(3), Packet(2), Packet(4), Packet(3), Packet(5),
                      Packet(4), Packet(1)}});
  ASSERT_THAT(run.sent, SizeIs(5));  // CTS, three retransmission CTSs, abort
  EXPECT_THAT(run.sent[1].data, ElementsAre(0x11, 4, 2, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_THAT(run.sent[2].data, ElementsAre(0x11, 3, 3, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_THAT(run.sent[3].data, ElementsAre(0x11, 2, 4, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_THAT(run.sent[4].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'003u);
  EXPECT_EQ(run.reports[0].header.sa, kPeer);
  // The report comes from the peer and carries the 28 bytes of packets 1 to 4.
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAreArray(Sequence(28)));
  EXPECT_EQ(session.rx_session_peer, kNoSessionPeer);
}

// No packet comes, so the 1250 ms wait runs out: an abort goes to the peer and a reason 2 report
// follows with no data.
TEST_F(RxFixture, NoPacketAfterTheCtsTimesOutWithAnEmptyReport) {
  RxRun run = RunRx(rx, session, {{Rts(20, 3)}});
  EXPECT_THAT(run.read_timeouts, ElementsAre(1250u));
  ASSERT_THAT(run.sent, SizeIs(2));
  EXPECT_THAT(run.sent[1].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'002u);
  EXPECT_EQ(run.reports[0].header.length.get(), 0);
  EXPECT_EQ(run.releases, 1);
}

// The 250 ms wait after packet 1 runs out, and the report holds that packet's 7 bytes.
TEST_F(RxFixture, PauseBetweenPacketsTimesOutWithTheBytesSoFar) {
  RxRun run = RunRx(rx, session, {{Rts(20, 3), Packet(1)}});
  EXPECT_THAT(run.read_timeouts, ElementsAre(1250u, 250u));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'002u);
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAreArray(Sequence(7)));
}

// A peer's abort ends the transfer with no answer. Its data, including reason byte 3, becomes the
// report.
TEST_F(RxFixture, PeerAbortSendsNothingAndReportsItsFrame) {
  RxRun run = RunRx(
      rx, session,
      {{Rts(20, 3), Packet(1), Frame(kCm, kSelf, kPeer, {0xFF, 3, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0})}});
  ASSERT_THAT(run.sent, SizeIs(1));  // the CTS only
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'001u);
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAre(0xFF, 3, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0));
  EXPECT_EQ(session.rx_session_peer, kNoSessionPeer);
}

// 0x90's RTS is not served. The abort goes to 0x80, and the report, sourced from 0x80, carries
// 0x90's RTS data.
TEST_F(RxFixture, RtsFromAThirdNodeEndsTheTransferTowardsTheCurrentPeer) {
  ReadInput third = Frame(kCm, kSelf, 0x90, {0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xFE, 0xD8});
  RxRun run = RunRx(rx, session, {{Rts(20, 3), Packet(1), third}});
  ASSERT_THAT(run.sent, SizeIs(2));
  EXPECT_EQ(run.sent[1].ps, kPeer);  // 0x90 gets no answer
  EXPECT_THAT(run.sent[1].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'005u);
  EXPECT_EQ(run.reports[0].header.sa, kPeer);
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAre(0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xFE, 0xD8));
}

// After the 9 bytes are delivered, a packet from 0x55 draws an abort to 0x80, the last RTS sender,
// plus a reason 5 report of its data. Before any RTS, or mid-transfer from a third node, such
// packets are simply dropped.
TEST_F(RxFixture, PacketAfterTheTransferIsAbortedTowardsTheLastRtsSender) {
  RxRun run = RunRx(rx, session, {{Rts(9, 2), Packet(1), Packet(2), Packet(3, 0x55)}});
  ASSERT_THAT(run.delivered, SizeIs(1));
  ASSERT_THAT(run.sent, SizeIs(3));  // CTS, EOMA, abort
  EXPECT_EQ(run.sent[2].ps, kPeer);
  EXPECT_THAT(run.sent[2].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'005u);
  EXPECT_EQ(run.reports[0].header.data_page, 0);
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAre(3, 15, 16, 17, 18, 19, 20, 21));
}

// Packets arriving before any RTS leave the session idle and not ended.
TEST_F(RxFixture, PacketBeforeAnyRtsIsDroppedWithoutAnswerOrReport) {
  RxRun run = RunRx(rx, session, {{Packet(1, 0x55), Packet(2, 0x55)}});
  EXPECT_THAT(run.sent, IsEmpty());
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_FALSE(run.ended);
  EXPECT_TRUE(rx.idle());
  // And the next RTS is served as usual.
  RxRun next = RunRx(rx, session, {{Rts(9, 2), Packet(1), Packet(2)}});
  EXPECT_THAT(next.delivered, SizeIs(1));
}

// While idle, a BAM, an abort, unknown control byte 0x15 and an empty control frame all go
// unanswered and unclaimed.
TEST_F(RxFixture, IdleDropsBamsAbortsAndOtherControlFrames) {
  RxRun run = RunRx(
      rx, session,
      {{Frame(kCm, kSelf, kPeer, {0x20, 0, 20, 3, 0xFF, 0, 0xEF, 0}),
        Frame(kCm, kSelf, kPeer, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0}),
        Frame(kCm, kSelf, kPeer, {0x15, 0, 0, 0, 0, 0, 0, 0}), Frame(kCm, kSelf, kPeer, {})}});
  EXPECT_THAT(run.sent, IsEmpty());
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_EQ(session.rx_session_peer, kNoSessionPeer);
}

struct UnexpectedCase {
  const char* name;
  ReadInput frame;
};

class TpRxUnexpected : public ::testing::TestWithParam<UnexpectedCase> {};

// Mid-transfer from the peer, a BAM, a CTS or an empty control frame draws an abort and a reason 4
// report carrying that frame's data.
TEST_P(TpRxUnexpected, DuringATransferEndsItWithReasonFour) {
  TpRxSession rx;
  SessionBytes session{kNoSessionPeer, kNoSessionPeer};
  const ReadInput& f = GetParam().frame;
  RxRun run = RunRx(rx, session, {{Rts(20, 3), Packet(1), f}});
  ASSERT_THAT(run.sent, SizeIs(2));
  EXPECT_EQ(run.sent[1].data[0], 0xFF);
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'004u);
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAreArray(DataOf(f.record)));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TpRxUnexpected,
    ::testing::Values(
        UnexpectedCase{"Bam", Frame(kCm, kSelf, kPeer, {0x20, 0, 20, 3, 0xFF, 0, 0xEF, 0})},
        UnexpectedCase{"Cts", Frame(kCm, kSelf, kPeer, {0x11, 1, 1, 0xFF, 0xFF, 0, 0xEF, 0})},
        UnexpectedCase{"EmptyControlFrame", Frame(kCm, kSelf, kPeer, {})}),
    [](const auto& info) { return std::string(info.param.name); });

// RTS and BAM from addresses no node sends from, and packets of a node that is not the
// transfer's peer: never answered, never claimed, and inside a transfer neither ending it,
// nor stretching its wait, nor finding their way into the peer's message.
struct IgnoredCase {
  const char* name;
  ReadInput frame;
};

// An RTS (control 0x10) or a BAM (0x20) announcing 9 bytes in 2 packets.
ReadInput OpenerFrom(std::uint8_t control, std::uint8_t from) {
  return Frame(kCm, kSelf, from, {control, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00});
}

// A packet with sequence number `seq` from a node other than the peer, all its bytes 0xEE.
ReadInput StrangersPacket(std::uint8_t seq) {
  // 0x55 is never the peer here. The 0xEE bytes would show in the delivered data if such a packet
  // were taken in.
  return Frame(kDt, kSelf, 0x55, {seq, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
}

class TpRxIgnored : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(TpRxIgnored, WhileIdleNothingAnswersAndNothingIsClaimed) {
  TpRxSession rx;
  SessionBytes session{kNoSessionPeer, kNoSessionPeer};
  RxRun run = RunRx(rx, session, {{GetParam().frame}});
  EXPECT_THAT(run.sent, IsEmpty());
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_EQ(session.rx_session_peer, kNoSessionPeer);
  // Not even the session's own claim flag is set.
  EXPECT_FALSE(rx.claimed());
  EXPECT_TRUE(rx.idle());
}

// With tx_session_peer set, an RTS from a real address is refused, as in WhileThisNodeSends. These
// frames draw no refusal at all.
TEST_P(TpRxIgnored, WhileSendingNoRefusalIsSent) {
  TpRxSession rx;
  SessionBytes session{0x26, kNoSessionPeer};  // this node is sending to 0x26
  RxRun run = RunRx(rx, session, {{GetParam().frame}});
  EXPECT_THAT(run.sent, IsEmpty());
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_EQ(session.tx_session_peer, 0x26);
  EXPECT_EQ(session.rx_session_peer, kNoSessionPeer);
}

TEST_P(TpRxIgnored, InsideATransferItRunsOnAsIfNothingCame) {
  TpRxSession rx;
  SessionBytes session{kNoSessionPeer, kNoSessionPeer};
  RxRun run = RunRx(rx, session, {{Rts(20, 3), Packet(1), GetParam().frame, Packet(2), Packet(3)}});
  ASSERT_THAT(run.sent, SizeIs(2));  // the CTS and the EOMA
  EXPECT_EQ(run.sent[1].data[0], 0x13);
  EXPECT_THAT(run.reports, IsEmpty());
  ASSERT_THAT(run.delivered, SizeIs(1));
  EXPECT_EQ(run.delivered[0].header.sa, kPeer);
  EXPECT_THAT(DataOf(run.delivered[0]), ElementsAreArray(Sequence(20)));
  // The read after the ignored frame goes on with the 250 ms wait that packet 1 started.
  EXPECT_THAT(run.read_timeouts, ElementsAre(1250u, 250u, 250u, 250u));
  // The four reads are: after the CTS, after packet 1, after the ignored frame (continuing packet
  // 1's wait), and after packet 2.
  EXPECT_THAT(run.waits_continued, ElementsAre(false, false, true, false));
}

TEST_P(TpRxIgnored, InsideATransferItDoesNotStretchTheWait) {
  TpRxSession rx;
  SessionBytes session{kNoSessionPeer, kNoSessionPeer};
  // Packet 1, then only ignored frames: the wait packet 1 started runs out (reason 2).
  RxRun run = RunRx(rx, session, {{Rts(20, 3), Packet(1), GetParam().frame, GetParam().frame}});
  // Both reads after ignored frames continue packet 1's wait, so the wait runs out as if nothing
  // had come.
  EXPECT_THAT(run.waits_continued, ElementsAre(false, false, true, true));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 601'300'002u);
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAreArray(Sequence(7)));
}

// The openers come from 0xFE and 0xFF. The packets come from 0x55, one with the awaited number 2
// and one with 3.
INSTANTIATE_TEST_SUITE_P(
    Sources, TpRxIgnored,
    ::testing::Values(IgnoredCase{"RtsFromFF", OpenerFrom(0x10, 0xFF)},
                      IgnoredCase{"RtsFromFE", OpenerFrom(0x10, 0xFE)},
                      IgnoredCase{"BamFromFF", OpenerFrom(0x20, 0xFF)},
                      IgnoredCase{"BamFromFE", OpenerFrom(0x20, 0xFE)},
                      IgnoredCase{"ExpectedPacketFromAThirdNode", StrangersPacket(2)},
                      IgnoredCase{"OtherPacketFromAThirdNode", StrangersPacket(3)}),
    [](const auto& info) { return std::string(info.param.name); });

// 0xFD is served, unlike 0xFE and 0xFF in TpRxIgnored.
TEST_F(RxFixture, RtsFromTheLastNodeAddressIsServed) {
  RxRun run = RunRx(rx, session, {{Rts(9, 2, 0xFD), Packet(1, 0xFD), Packet(2, 0xFD)}});
  ASSERT_THAT(run.delivered, SizeIs(1));
  EXPECT_EQ(run.delivered[0].header.sa, 0xFD);
  EXPECT_EQ(run.sent[0].ps, 0xFD);
}

// The RTS says 20 bytes but only 2 packets. The EOMA reports the 14 bytes received, and the
// delivered 20 bytes end in six 0xFF.
TEST_F(RxFixture, FewerPacketsThanTheSizeNeedsLeaveFillInTheMessage) {
  RxRun run = RunRx(rx, session, {{Rts(20, 2), Packet(1), Packet(2)}});
  ASSERT_THAT(run.sent, SizeIs(2));
  EXPECT_THAT(run.sent[1].data, ElementsAre(0x13, 0x00, 0x0E, 0x02, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.delivered, SizeIs(1));
  Bytes expected = Sequence(14);
  expected.resize(20, 0xFF);
  EXPECT_THAT(DataOf(run.delivered[0]), ElementsAreArray(expected));
}

// Packet 2 carries only 0x42, so byte 9 is 0xFF fill rather than any byte left from earlier.
TEST_F(RxFixture, ShortPacketReadsFillNotLeftOvers) {
  RxRun run = RunRx(rx, session, {{Rts(9, 2), Packet(1), Frame(kDt, kSelf, kPeer, {2, 0x42})}});
  ASSERT_THAT(run.delivered, SizeIs(1));
  EXPECT_THAT(DataOf(run.delivered[0]), ElementsAre(1, 2, 3, 4, 5, 6, 7, 0x42, 0xFF));
}

// The first run's packet 3 draws a retransmission CTS, and the script then ends so the wait runs
// out. The next transfer, from 0x26, is still served from scratch.
TEST_F(RxFixture, TransfersFollowOneAnotherWithFreshState) {
  RxRun a = RunRx(rx, session, {{Rts(20, 3), Packet(1), Packet(3)}});  // ends in a time-out
  ASSERT_THAT(a.reports, SizeIs(1));
  RxRun b = RunRx(rx, session, {{Rts(14, 2, 0x26), Packet(1, 0x26), Packet(2, 0x26)}});
  ASSERT_THAT(b.delivered, SizeIs(1));
  EXPECT_EQ(b.delivered[0].header.sa, 0x26);
  EXPECT_THAT(DataOf(b.delivered[0]), ElementsAreArray(Sequence(14)));
  EXPECT_EQ(b.sent[0].ps, 0x26);
}

// ---------------------------------------------------------------------------------------
// Queue failures end the thread; the final status record says what was in hand.

TEST_F(RxFixture, IdleReadFailureEndsWithErrorTen) {
  // The end detail is the read failure's own value, 22.
  RxRun run = RunRx(rx, session, {{ReadFails(kQueueWaitFailed, 22)}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueRead);
  EXPECT_EQ(run.end_detail, 22u);
  EXPECT_THAT(run.sent, IsEmpty());
}

TEST_F(RxFixture, CtsWriteFailureKeepsTheClaimAndLeavesTheCtsAsStatus) {
  // The second script part makes write 0, the CTS, fail with detail 258. The empty third part
  // leaves delivery working.
  RxRun run = RunRx(rx, session, {{Rts(20, 3)}, {{0, QueueFailure{true, 258}}}, {}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueWrite);
  EXPECT_EQ(run.end_detail, 258u);
  EXPECT_EQ(session.rx_session_peer, kPeer);
  EXPECT_TRUE(rx.claimed()) << "the thread must know to free rx_session_peer";
  // The code passed ends in the failure detail, 258. The status record is the CTS that could not
  // be written, tagged kTagFrame.
  const CanRecord& s = rx.PrepareFinalStatus(2'601'100'258u, kErrQueueWrite);
  EXPECT_EQ(s.header.code.get(), 2'601'100'258u);
  EXPECT_EQ(s.header.tag.get(), kTagFrame);
  EXPECT_EQ(s.header.pf, kCm);
  EXPECT_EQ(s.header.ps, kPeer);
  EXPECT_EQ(s.header.sa, kSelf);
  EXPECT_THAT(DataOf(s), ElementsAre(0x11, 0x03, 0x01, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
}

TEST_F(RxFixture, ReadFailureInATransferAbortsThenEndsWithoutAReport) {
  // kQueueClosed shows up as end detail 128.
  RxRun run = RunRx(rx, session, {{Rts(20, 3), Packet(1), ReadFails(kQueueClosed)}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueRead);
  EXPECT_EQ(run.end_detail, 128u);
  ASSERT_THAT(run.sent, SizeIs(2));
  EXPECT_EQ(run.sent[1].data[0], 0xFF);
  // Unlike a time-out, a read failure still writes the abort but makes no report. The final status
  // then has no data.
  EXPECT_THAT(run.reports, IsEmpty());
  const CanRecord& s = rx.PrepareFinalStatus(2'601'000'128u, kErrQueueRead);
  EXPECT_EQ(s.header.length.get(), 0);
}

TEST_F(RxFixture, AbortFailureAfterAReadFailureLeavesTheAbortAsStatus) {
  // Write 1 is the abort that follows the read failure, and its detail is 0.
  RxRun run = RunRx(rx, session, {{Rts(20, 3), ReadFails(kQueueClosed)}, {{1, {true, 0}}}, {}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueWrite);
  const CanRecord& s = rx.PrepareFinalStatus(2'601'100'000u, kErrQueueWrite);
  EXPECT_EQ(s.header.tag.get(), kTagFrame);
  EXPECT_THAT(DataOf(s), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
}

TEST_F(RxFixture, AbortFailureWithAReasonLeavesTheTransferAsStatus) {
  // The script ends after packet 1, so the 250 ms wait runs out. Write 1, the abort that follows,
  // fails with detail 258.
  RxRun run = RunRx(rx, session, {{Rts(20, 3), Packet(1)}, {{1, {true, 258}}}, {}});
  ASSERT_TRUE(run.ended);
  const CanRecord& s = rx.PrepareFinalStatus(2'601'100'258u, kErrQueueWrite);
  // The status is the partial message, tagged kTagMessageData: 7 bytes, then 0xFF up to the 20 the
  // RTS announced.
  EXPECT_EQ(s.header.tag.get(), kTagMessageData);
  EXPECT_EQ(s.header.sa, kPeer);
  Bytes expected = Sequence(7);
  expected.resize(20, 0xFF);
  EXPECT_THAT(DataOf(s), ElementsAreArray(expected));
}

TEST_F(RxFixture, DeliveryFailureLeavesTheMessageAsStatus) {
  // The third script part makes delivery fail with detail 258. The attempt still appears in
  // delivered.
  RxRun run = RunRx(rx, session, {{Rts(9, 2), Packet(1), Packet(2)}, {}, {true, 258}});
  ASSERT_TRUE(run.ended);
  ASSERT_THAT(run.delivered, SizeIs(1));
  const CanRecord& s = rx.PrepareFinalStatus(2'601'100'258u, kErrQueueWrite);
  // The status is the whole 9-byte message from the peer, tagged kTagReceived.
  EXPECT_EQ(s.header.tag.get(), kTagReceived);
  EXPECT_EQ(s.header.sa, kPeer);
  EXPECT_THAT(DataOf(s), ElementsAreArray(Sequence(9)));
  EXPECT_EQ(session.rx_session_peer, kPeer);  // the session leaves the release to its thread
  EXPECT_TRUE(rx.claimed());
}

TEST_F(RxFixture, EomaWriteFailureEndsWithTheEomaAsStatus) {
  // Write 1 is the EOMA, which comes before delivery, so its failure leaves nothing delivered.
  RxRun run = RunRx(rx, session, {{Rts(9, 2), Packet(1), Packet(2)}, {{1, {true, 0}}}, {}});
  ASSERT_TRUE(run.ended);
  EXPECT_THAT(run.delivered, IsEmpty());
  const CanRecord& s = rx.PrepareFinalStatus(2'601'100'000u, kErrQueueWrite);
  EXPECT_EQ(s.header.tag.get(), kTagFrame);
  EXPECT_THAT(DataOf(s), ElementsAre(0x13, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00));
}

}  // namespace
}  // namespace zrccc::testing
