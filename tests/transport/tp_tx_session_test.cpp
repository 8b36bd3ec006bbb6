// The sending side of a transfer, driven by scripted answers: no threads, no clock.
// This node is 0x1C; the peer is 0x80.

#include "transport/tp_tx_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "tests/transport/tp_test_util.h"

namespace zrccc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Tests TpTxSession by loading one message into it with LoadMessage and playing it through RunTx
// against a script of control-queue reads, failed writes and a failed report write, then checking
// the TxRun record of frames sent, reports, read time-outs, flushes, wait continuations, claims
// and release. The session itself decides each step; the helpers only feed it answers and collect
// what it asks to send. Cases cover the RTS and packet layout, holds, repeats and sequence
// wrap-around, answers that abort with reason 4, frames that must be ignored, refused global
// destinations, queue failures that end the thread, and reuse of one session for successive
// transfers.
constexpr std::uint8_t kSelf = 0x1C;
constexpr std::uint8_t kPeer = 0x80;
// All control frames (RTS, CTS, EOMA and abort) use this PF; packets use kDt. Tests tell the two
// apart by the pf of each sent frame.
constexpr std::uint8_t kCm = kPfTpConnection;
constexpr std::uint8_t kDt = kPfTpData;

// Gives bytes 1, 2, 3, … so each packet's contents can be checked by position. The cast wraps past
// 255, so n = 258 ends …, 255, 0, 1, 2. Byte 255 equals the 0xFF fill, so fill is counted only
// past the message end.
Bytes Sequence(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

// The byte count a queue read reports for this message: the record header plus the data.
// OnMessageRead and RunTx take it as the delivered size.
std::uint32_t Wire(const Bytes& data) {
  return static_cast<std::uint32_t>(kCanRecordHeaderSize + data.size());
}

// Answers about Proprietary A (PGN 0x00EF00), the group of every message below unless a
// test says otherwise.
ReadInput Cts(std::uint8_t packets, std::uint8_t next, std::uint8_t from = kPeer) {
  // CTS layout: control 0x11, the number of packets granted, the first packet wanted, two 0xFF
  // bytes, then the PGN bytes. Cts(0, n) grants nothing and is a hold.
  return Frame(kCm, kSelf, from, {0x11, packets, next, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
}
ReadInput Eoma(std::uint8_t from = kPeer) {
  // EOMA announcing 9 bytes in 2 packets. The tests end transfers with it whatever the real size,
  // so these counts are not what ends a transfer.
  return Frame(kCm, kSelf, from, {0x13, 0, 9, 2, 0xFF, 0x00, 0xEF, 0x00});
}
ReadInput Abort(std::uint8_t from = kPeer) {
  // An abort whose bytes 1-4 are all 0xFF. Only the control byte and the PGN bytes tie it to this
  // transfer.
  return Frame(kCm, kSelf, from, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
}

// The idle read of TpTxQueue: a message starts its transfer, a time-out stays idle, and a
// failed read ends the thread with error 10 and the read's detail, before anything is claimed.
TEST(TpTx, IdleReadStartsATransferOrEndsTheThread) {
  // One idle-read outcome: the queue status, the OS error passed with it, the step expected, and
  // the detail expected when the thread ends.
  struct Case {
    const char* what;
    std::uint32_t status;
    std::uint32_t os_error;
    TpTxSession::Step step;
    std::uint32_t detail;
  };
  const Case cases[] = {
      {"a message", kQueueOk, 0, TpTxSession::Step::kClaim, 0},
      {"a time-out", kQueueTimeout, 0, TpTxSession::Step::kIdle, 0},
      {"a closed queue", kQueueClosed, 0, TpTxSession::Step::kEndThread, 128},
      {"a record too large", kQueueTooLarge, 0, TpTxSession::Step::kEndThread, 0},
      {"a failed wait", kQueueWaitFailed, 22, TpTxSession::Step::kEndThread, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TpTxSession tx;
    const Bytes msg = {7, 1, 0xA0};
    LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
    // The closed-queue case passes os_error 0 but expects detail 128. The detail therefore does
    // not always come from os_error; it does for the failed wait (22 in, 22 out).
    const TpTxSession::Action a = tx.OnMessageRead(c.status, c.os_error, Wire(msg));
    EXPECT_EQ(a.step, c.step);
    if (c.step == TpTxSession::Step::kEndThread) {
      EXPECT_EQ(a.error, kErrQueueRead);
      EXPECT_EQ(a.detail, c.detail);
    }
    // Even kClaim only names the next step. Reading a message never claims anything by itself.
    EXPECT_FALSE(tx.claimed());
  }
}

TEST(TpTx, NineByteMessageCrossesInTwoPackets) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Each answer is read in its own control read. That gives two time-outs of 1250: one after the
  // RTS, and one after the packets that the CTS drew.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(2, 1), Eoma()}});

  ASSERT_THAT(run.sent, SizeIs(3));
  // RTS: control 0x10, size 0x0009 high byte first, 2 packets, no limit, PGN 0x00EF00.
  EXPECT_EQ(run.sent[0].pf, kCm);
  EXPECT_EQ(run.sent[0].ps, kPeer);
  EXPECT_EQ(run.sent[0].sa, kSelf);
  EXPECT_EQ(run.sent[0].priority, 6);
  EXPECT_THAT(run.sent[0].data, ElementsAre(0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00));
  // Packet 1: bytes 0-6; packet 2: bytes 7-8 then five fill bytes.
  EXPECT_EQ(run.sent[1].pf, kDt);
  EXPECT_EQ(run.sent[1].ps, kPeer);
  // The first data byte is the sequence number, so each packet carries 7 message bytes. Nine bytes
  // need 2 packets: 7 in the first, 2 in the second.
  EXPECT_THAT(run.sent[1].data, ElementsAre(1, 7, 1, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4));
  EXPECT_THAT(run.sent[2].data, ElementsAre(2, 0xA5, 0xA6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_TRUE(run.released);
  EXPECT_FALSE(run.ended);
  EXPECT_THAT(run.reports, IsEmpty());
  // A successful run still logs every wait it started; each read took the same time-out of 1250.
  EXPECT_THAT(run.read_timeouts, ElementsAre(1250u, 1250u));
}

// The size bytes, the packet count, and the packets that a single CTS for everything draws.
struct SizeCase {
  std::size_t size;
  std::uint8_t size_high;
  std::uint8_t size_low;
  std::uint8_t packets;
};

class TpTxSizes : public ::testing::TestWithParam<SizeCase> {};

// A single CTS asking for every packet from 1 draws them all in one go. The test then rejoins the
// packet payloads to check the message bytes and the fill.
TEST_P(TpTxSizes, RtsAnnouncesSizeHighByteFirstAndAllPacketsCarryTheMessage) {
  const SizeCase c = GetParam();
  TpTxSession tx;
  const Bytes msg = Sequence(c.size);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  TxRun run = RunTx(tx, Wire(msg), {{Cts(c.packets, 1), Eoma()}});

  ASSERT_THAT(run.sent, SizeIs(1u + c.packets));
  EXPECT_THAT(run.sent[0].data,
              ElementsAre(0x10, c.size_high, c.size_low, c.packets, 0xFF, 0x00, 0xEF, 0x00));
  Bytes joined;
  for (std::size_t p = 1; p < run.sent.size(); ++p) {
    // Packet numbers run 1, 2, … in the order sent, because the CTS starts at packet 1.
    EXPECT_EQ(run.sent[p].data[0], static_cast<std::uint8_t>(p));
    joined.insert(joined.end(), run.sent[p].data.begin() + 1, run.sent[p].data.end());
  }
  const std::size_t fill = joined.size() - c.size;
  // Fill pads only the last packet, so at most 6 bytes. For 42 bytes, 6 × 7 = 42 leaves no fill;
  // for 512, 74 × 7 = 518 leaves 6.
  EXPECT_LT(fill, 7u);
  EXPECT_THAT(Bytes(joined.begin(), joined.begin() + static_cast<long>(c.size)),
              ElementsAreArray(msg));
  EXPECT_EQ(std::count(joined.begin() + static_cast<long>(c.size), joined.end(), 0xFF),
            static_cast<long>(fill));
  EXPECT_TRUE(run.released);
}

// The packet count is the size divided by 7, rounded up. 258 = 0x0102 needs 37 packets (259 bytes,
// 1 fill byte); 512 = 0x0200 needs 74.
INSTANTIATE_TEST_SUITE_P(Sizes, TpTxSizes,
                         ::testing::Values(SizeCase{9, 0x00, 0x09, 2},
                                           SizeCase{42, 0x00, 0x2A, 6},  // no fill
                                           SizeCase{258, 0x01, 0x02, 37},
                                           SizeCase{512, 0x02, 0x00, 74}));  // the largest

// The header bits of a message and the three PGN bytes expected in every control frame about it.
// destination is the ps that the frames go to.
struct PgnCase {
  std::uint8_t reserved, data_page, pf, ps;
  std::uint8_t destination;
  std::uint8_t pgn[3];
};

class TpTxPgn : public ::testing::TestWithParam<PgnCase> {};

TEST_P(TpTxPgn, RtsAndAbortCarryThePgnPageBitsFirst) {
  const PgnCase c = GetParam();
  TpTxSession tx;
  const Bytes msg = Sequence(10);
  LongCanRecord& m = LoadMessage(tx, c.pf, c.ps, kSelf, msg);
  m.header.reserved = c.reserved;
  m.header.data_page = c.data_page;
  // With no answer, the run sends the RTS, waits out one time-out and sends the abort. That yields
  // the two control frames this test needs to compare.
  TxRun run = RunTx(tx, Wire(msg), {});  // no answer: the abort follows the RTS

  ASSERT_THAT(run.sent, SizeIs(2));
  for (const WireFrame& f : run.sent) {
    EXPECT_EQ(f.pf, kCm);
    EXPECT_EQ(f.ps, c.destination);
    // Bytes 5-7 are the page byte, then pf, then the PGN's last byte. The rows show reserved as
    // bit 1 and data_page as bit 0 of the first byte: 1, 1 gives 0x03 and 0, 1 gives 0x01. For pf
    // 0xEF the last byte is 0x00 even though ps is 0x80. For pf 254 it is ps itself (0xD8).
    EXPECT_THAT(Bytes(f.data.begin() + 5, f.data.end()), ElementsAre(c.pgn[0], c.pgn[1], c.pgn[2]));
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, TpTxPgn,
                         ::testing::Values(PgnCase{0, 0, 239, 0x80, 0x80, {0x00, 0xEF, 0x00}},
                                           PgnCase{0, 0, 254, 216, 216, {0x00, 0xFE, 0xD8}},
                                           PgnCase{1, 1, 0xEF, 0x26, 0x26, {0x03, 0xEF, 0x00}},
                                           PgnCase{0, 1, 0xEF, 0x26, 0x26, {0x01, 0xEF, 0x00}}));

TEST(TpTx, NoAnswerAbortsAndReportsTheHeaderOnly) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // An empty script means every control read times out. The session aborts and reports with
  // kAbortTimeout as the reason.
  TxRun run = RunTx(tx, Wire(msg), {});

  ASSERT_THAT(run.sent, SizeIs(2));
  EXPECT_THAT(run.sent[1].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.reports, SizeIs(1));
  const CanRecord& r = run.reports[0];
  // Report codes in this file end in the abort reason. A time-out (reason 2) gives …002, a peer
  // abort …001, and an unexpected answer or refusal …004.
  EXPECT_EQ(r.header.code.get(), 501'200'002u);
  EXPECT_EQ(r.header.ps, kPeer);
  // With no control frame behind the failure, the report holds only 7, 1, which are this message's
  // first two bytes.
  EXPECT_THAT(DataOf(r), ElementsAre(7, 1));
  EXPECT_TRUE(run.released);
  EXPECT_EQ(tx.reason(), kAbortTimeout);
}

TEST(TpTx, TimeOutAfterPacketsStillAbortsWithAControlFrame) {
  TpTxSession tx;
  const Bytes msg = Sequence(20);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Twenty bytes need 3 packets, but the CTS grants only packet 1 and nothing follows. The wait
  // after the packet runs out, and the abort is still sent as a control frame rather than a data
  // packet.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(1, 1)}});

  ASSERT_THAT(run.sent, SizeIs(3));
  EXPECT_EQ(run.sent[1].pf, kDt);
  EXPECT_EQ(run.sent[2].pf, kCm);
  EXPECT_THAT(run.sent[2].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 501'200'002u);
}

TEST(TpTx, PeerAbortSendsNothingAndReportsThePeerFrame) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // The peer's own abort ends the transfer. No abort is sent back, because the peer already knows.
  TxRun run = RunTx(tx, Wire(msg),
                    {{Frame(kCm, kSelf, kPeer, {0xFF, 1, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00})}});

  ASSERT_THAT(run.sent, SizeIs(1));  // the RTS only
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 501'200'001u);
  // The report is the message's first two bytes followed by the peer's whole 8-byte frame. That
  // makes it 10 bytes long, with the peer's second byte (1) kept as received.
  EXPECT_THAT(DataOf(run.reports[0]),
              ElementsAre(7, 1, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));  // length 10
  EXPECT_TRUE(run.released);
}

TEST(TpTx, EomaStraightAfterRtsEndsTheTransferWell) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // An EOMA before any CTS still counts as success: no packets are sent and nothing is reported.
  TxRun run = RunTx(tx, Wire(msg), {{Eoma()}});
  EXPECT_THAT(run.sent, SizeIs(1));
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_TRUE(run.released);
}

TEST(TpTx, HoldsSendNothingAndEachStartsANewWait) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Three holds and then a real CTS give five control reads, each with a fresh time-out of 1250.
  // Only the CTS draws packets, so 1 RTS + 2 packets are sent.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(0, 1), Cts(0, 1), Cts(0, 1), Cts(2, 1), Eoma()}});
  EXPECT_THAT(run.sent, SizeIs(3));
  EXPECT_THAT(run.read_timeouts, ElementsAre(1250u, 1250u, 1250u, 1250u, 1250u));
  EXPECT_TRUE(run.released);
}

TEST(TpTx, CtsPastTheEndSendsFillPacketsWithContinuingNumbers) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Cts(3, 2) asks for packets 2, 3 and 4 of a two-packet message. Packet 2 carries bytes 8 and 9;
  // packets 3 and 4 lie past the end and go out as pure fill, still numbered.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(3, 2), Eoma()}});

  ASSERT_THAT(run.sent, SizeIs(4));
  EXPECT_THAT(run.sent[1].data, ElementsAre(2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_THAT(run.sent[2].data, ElementsAre(3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_THAT(run.sent[3].data, ElementsAre(4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
}

TEST(TpTx, RepeatFromPacketOneSendsTheSameContentsAgain) {
  TpTxSession tx;
  const Bytes msg = Sequence(14);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Fourteen bytes fill exactly 2 packets. The second identical CTS makes the session rebuild
  // packets 1-2 from the message, so frames 3-4 equal frames 1-2 byte for byte.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(2, 1), Cts(2, 1), Eoma()}});
  ASSERT_THAT(run.sent, SizeIs(5));
  EXPECT_EQ(run.sent[1].data, run.sent[3].data);
  EXPECT_EQ(run.sent[2].data, run.sent[4].data);
  EXPECT_THAT(run.sent[2].data, ElementsAre(2, 8, 9, 10, 11, 12, 13, 14));
}

TEST(TpTx, SequenceNumbersWrapFrom255To0) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // The sequence number is one byte, so starting at 255 the next packet is numbered 0 and the
  // transfer still completes.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(2, 255), Eoma()}});
  ASSERT_THAT(run.sent, SizeIs(3));
  EXPECT_EQ(run.sent[1].data[0], 255);
  EXPECT_EQ(run.sent[2].data[0], 0);
  EXPECT_TRUE(run.released);
}

// Answers the transfer cannot go on from: abort with reason 4, report the frame.
struct UnexpectedCase {
  const char* name;
  ReadInput answer;
  // The bytes expected in the report after the message's first two, exactly as the answer
  // delivered them; they may be fewer than 8.
  Bytes report_tail;
};

class TpTxUnexpected : public ::testing::TestWithParam<UnexpectedCase> {};

TEST_P(TpTxUnexpected, AbortsWithReasonFourAndReportsTheFrame) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Each case gives one answer. The session aborts at once, without waiting for another read.
  TxRun run = RunTx(tx, Wire(msg), {{GetParam().answer}});

  ASSERT_THAT(run.sent, SizeIs(2));  // RTS and the abort: no packet went out
  EXPECT_THAT(run.sent[1].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 501'200'004u);
  Bytes expected = {7, 1};
  expected.insert(expected.end(), GetParam().report_tail.begin(), GetParam().report_tail.end());
  // The report joins the message's first two bytes with whatever part of the bad answer was
  // delivered. For EmptyFrame that is just 7, 1.
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAreArray(expected));
  EXPECT_TRUE(run.released);
}

// CtsNextPacketZero differs from a hold only in its packet count. Cts(0, 0) is a hold (see below),
// but Cts(2, 0) aborts.
INSTANTIATE_TEST_SUITE_P(
    Answers, TpTxUnexpected,
    ::testing::Values(
        // Next packet 0 would start before the message.
        UnexpectedCase{"CtsNextPacketZero", Cts(2, 0), {0x11, 2, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        UnexpectedCase{"UnknownControlByte",
                       Frame(kCm, kSelf, kPeer, {0x20, 0, 9, 2, 0xFF, 0x00, 0xEF, 0x00}),
                       {0x20, 0, 9, 2, 0xFF, 0x00, 0xEF, 0x00}},
        UnexpectedCase{"CtsTooShort", Frame(kCm, kSelf, kPeer, {0x11, 2}), {0x11, 2}},
        UnexpectedCase{"EmptyFrame", Frame(kCm, kSelf, kPeer, {}), {}},
        // Without bytes 5-7 an answer cannot name its PGN, so it cannot be discarded as one
        // about another message either.
        UnexpectedCase{"CtsWithoutPgnBytes",
                       Frame(kCm, kSelf, kPeer, {0x11, 2, 1, 0xFF, 0xFF}),
                       {0x11, 2, 1, 0xFF, 0xFF}},
        UnexpectedCase{
            "EomaWithoutPgnBytes", Frame(kCm, kSelf, kPeer, {0x13, 0, 9, 2}), {0x13, 0, 9, 2}},
        UnexpectedCase{"AbortWithoutPgnBytes", Frame(kCm, kSelf, kPeer, {0xFF}), {0xFF}},
        // An unknown control byte is not an answer about any PGN: whatever bytes 5-7 hold.
        UnexpectedCase{"UnknownControlByteOtherPgn",
                       Frame(kCm, kSelf, kPeer, {0x15, 0, 0, 0, 0, 0x00, 0xEE, 0x00}),
                       {0x15, 0, 0, 0, 0, 0x00, 0xEE, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TpTx, ControlFrameLongerThanDeliveredIsReadOnlyAsFarAsDelivered) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Control frames also obey the delivered count, not only the header.
  ReadInput lying = Frame(kCm, kSelf, kPeer, {0xFF, 1, 2, 3});
  lying.record.header.length.set(40);  // claims 40 data bytes, 4 were delivered
  TxRun run = RunTx(tx, Wire(msg), {{lying}});
  ASSERT_THAT(run.reports, SizeIs(1));
  // Only the 4 delivered bytes reach the report, not the 40 the header claims. The report is
  // therefore 2 + 4 = 6 bytes.
  EXPECT_THAT(DataOf(run.reports[0]), ElementsAre(7, 1, 0xFF, 1, 2, 3));
}

TEST(TpTx, MessageDataNotDeliveredGoesOutAsFill) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // The header length drives the RTS and the packet count, while the delivered 9 bytes bound what
  // is copied. Bytes 10-14 therefore go out as 0xFF, the same as fill.
  tx.message().header.length.set(14);  // says 14, the queue delivered 9
  TxRun run = RunTx(tx, Wire(msg), {{Cts(2, 1), Eoma()}});
  ASSERT_THAT(run.sent, SizeIs(3));
  EXPECT_THAT(run.sent[0].data, ElementsAre(0x10, 0, 14, 2, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_THAT(run.sent[2].data, ElementsAre(2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
}

TEST(TpTx, HoldWithNextPacketZeroIsStillAHold) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // A zero packet count makes a CTS a hold whatever its next-packet byte. So Cts(0, 0) neither
  // aborts with reason 4 nor sends anything.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(0, 0), Cts(0, 0), Cts(2, 1), Eoma()}});
  ASSERT_THAT(run.sent, SizeIs(3));
  EXPECT_THAT(run.sent[1].data, ElementsAre(1, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(run.sent[2].data, ElementsAre(2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_TRUE(run.released);
  // Each hold starts a new wait, like any answer from the destination.
  EXPECT_THAT(run.waits_continued, ElementsAre(false, false, false, false));
}

// Frames in the control queue that answer nothing of this transfer: queued before its RTS,
// sent by another node, about another PGN, or not a TP.CM frame at all. Each case ends with
// the destination's real answers, and the transfer must run exactly as if the others had
// never been there: the RTS, both packets, the EOMA, no report; and none of them may start
// a new wait.
struct StrangerCase {
  const char* name;
  std::deque<ReadInput> queued_before;  // in the control queue before the RTS
  std::deque<ReadInput> answers;        // arriving after it
  std::vector<bool> waits_continued;    // per control read
};

// Carries EOMA-looking bytes on a non-TP PF. If the session matched on the control byte alone, it
// would end the transfer early.
ReadInput NotTransport(std::uint8_t from) {
  return Frame(kPfProprietaryA, kSelf, from, {0x13, 0, 9, 2, 0xFF, 0x00, 0xEF, 0x00});
}
// The PGN bytes name 0x00FED8 instead of this message's group, whatever control byte is given.
ReadInput OtherPgn(std::uint8_t control, std::uint8_t b1, std::uint8_t b2) {
  return Frame(kCm, kSelf, kPeer, {control, b1, b2, 0xFF, 0xFF, 0x00, 0xFE, 0xD8});
}
// Keeps the frame but lowers the delivered count to 10; the case treats this as ending inside the
// record header.
ReadInput CutInsideHeader(ReadInput in) {
  in.delivered = 10;
  return in;
}

class TpTxStrangers : public ::testing::TestWithParam<StrangerCase> {};

TEST_P(TpTxStrangers, NeitherMoveNorHoldNorEndTheTransfer) {
  const StrangerCase& c = GetParam();
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  TxScript script;
  // queued_before sits in the control queue when the session flushes it, so these frames are never
  // read. That is why the stale cases log only two waits.
  script.queued_before = c.queued_before;
  script.answers = c.answers;
  TxRun run = RunTx(tx, Wire(msg), script);

  // One flush, logged at 0: the point at which it came, before the RTS.
  EXPECT_THAT(run.flushes, ElementsAre(0u)) << "the queue is emptied right before the RTS";
  ASSERT_THAT(run.sent, SizeIs(3));
  EXPECT_EQ(run.sent[0].data[0], 0x10);
  EXPECT_THAT(run.sent[1].data, ElementsAre(1, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(run.sent[2].data, ElementsAre(2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_TRUE(run.released);
  EXPECT_EQ(tx.reason(), kAbortNone);
  // Each discarded frame logs true, because it goes on with the wait already running. Each real
  // answer logs false, because it starts a new one. AnswersAboutAnotherPgn shows this around the
  // CTS: four discarded frames (true), the CTS (true, as it still continues the first wait), then
  // the other-PGN EOMA and the real EOMA.
  EXPECT_THAT(run.waits_continued, ElementsAreArray(c.waits_continued));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TpTxStrangers,
    ::testing::Values(
        StrangerCase{"StaleEomaFromTheDestination", {Eoma()}, {Cts(2, 1), Eoma()}, {false, false}},
        StrangerCase{"StaleCtsAndAbortFromTheDestination",
                     {Cts(5, 1), Abort()},
                     {Cts(2, 1), Eoma()},
                     {false, false}},
        StrangerCase{
            "AbortFromFFBeforeTheWrite", {Abort(0xFF)}, {Cts(2, 1), Eoma()}, {false, false}},
        StrangerCase{
            "EomaFromAnotherNode", {}, {Eoma(0x33), Cts(2, 1), Eoma()}, {false, true, false}},
        StrangerCase{
            "CtsFromAnotherNode", {}, {Cts(2, 1, 0x33), Cts(2, 1), Eoma()}, {false, true, false}},
        StrangerCase{
            "HoldFromAnotherNode", {}, {Cts(0, 1, 0x33), Cts(2, 1), Eoma()}, {false, true, false}},
        StrangerCase{
            "AbortFromAnotherNode", {}, {Abort(0x33), Cts(2, 1), Eoma()}, {false, true, false}},
        StrangerCase{"AbortFromFF", {}, {Abort(0xFF), Cts(2, 1), Eoma()}, {false, true, false}},
        StrangerCase{"EmptyFrameFromAnotherNode",
                     {},
                     {Frame(kCm, kSelf, 0x33, {}), Cts(2, 1), Eoma()},
                     {false, true, false}},
        StrangerCase{"AnswersAboutAnotherPgn",
                     {},
                     {OtherPgn(0x11, 2, 1), OtherPgn(0x11, 0, 1), OtherPgn(0x13, 0, 9),
                      OtherPgn(0xFF, 0xFF, 0xFF), Cts(2, 1), OtherPgn(0x13, 0, 9), Eoma()},
                     {false, true, true, true, true, false, true}},
        StrangerCase{"NotATransportFrame",
                     {},
                     {NotTransport(kPeer), Cts(2, 1), Eoma()},
                     {false, true, false}},
        StrangerCase{"RecordCutInsideItsHeader",
                     {},
                     {CutInsideHeader(Eoma()), Cts(2, 1), Eoma()},
                     {false, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Trace: the RTS wait takes the hold (false). The hold starts a new wait, which takes the other
// node's EOMA (false). The other node's hold and the other-PGN CTS continue it (true, true). The
// fifth read finds nothing and times out (true), so the abort carries reason 2.
TEST(TpTx, DiscardedFramesLeaveTheWaitRunningToItsTimeOut) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // A hold starts a wait; the frames after it go on with that wait, which then runs out.
  TxRun run =
      RunTx(tx, Wire(msg), {{Cts(0, 1), Eoma(0x33), Cts(0, 1, 0x33), OtherPgn(0x11, 0, 1)}});
  EXPECT_THAT(run.waits_continued, ElementsAre(false, false, true, true, true));
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 501'200'002u);
  ASSERT_THAT(run.sent, SizeIs(2));  // the RTS and the abort
  EXPECT_EQ(run.sent[1].data[0], 0xFF);
}

TEST(TpTx, AbortFromTheDestinationStillEndsTheTransferAfterStrangers) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Packet 1 goes out, the abort from 0x33 is skipped, and the destination's abort then ends the
  // transfer with reason 1. Its full frame is reported.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(1, 1), Abort(0x33), Abort()}});
  ASSERT_THAT(run.sent, SizeIs(2));  // the RTS and packet 1; nothing answers the abort
  ASSERT_THAT(run.reports, SizeIs(1));
  EXPECT_EQ(run.reports[0].header.code.get(), 501'200'001u);
  EXPECT_THAT(DataOf(run.reports[0]),
              ElementsAre(7, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_TRUE(run.released);
}

// A connection-mode transfer needs one peer; 0xFF as tx_session_peer would read as free.
struct DestinationCase {
  const char* name;
  std::uint8_t pf;
  std::uint8_t ps;
  bool refused;
};

class TpTxDestinations : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(TpTxDestinations, GlobalAddressIsRefusedWithoutClaimOrFrame) {
  const DestinationCase& c = GetParam();
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  LoadMessage(tx, c.pf, c.ps, kSelf, msg);
  // The answers come from c.ps itself, so destinations that are allowed can complete. Only the
  // start of the run is checked for them.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(2, 1, c.ps), Eoma(c.ps)}});
  if (!c.refused) {
    EXPECT_EQ(run.claims, 1);
    ASSERT_THAT(run.sent, Not(IsEmpty()));
    EXPECT_EQ(run.sent[0].ps, c.ps);
    return;
  }
  // A refused message stops before any claim, frame or wait. The script's answers are never read.
  EXPECT_EQ(run.claims, 0);
  EXPECT_FALSE(tx.claimed());
  EXPECT_THAT(run.sent, IsEmpty());
  EXPECT_THAT(run.read_timeouts, IsEmpty());
  ASSERT_THAT(run.reports, SizeIs(1));
  const CanRecord& r = run.reports[0];
  EXPECT_EQ(r.header.code.get(), 501'200'004u);
  // The refusal report keeps the refused destination 0xFF in ps, and its code carries reason 4.
  EXPECT_EQ(r.header.ps, 0xFF);
  EXPECT_THAT(DataOf(r), ElementsAre(7, 1));  // length 2: no control frame to show
  // done with released false: the run ends normally, but there is nothing to release because
  // nothing was claimed.
  EXPECT_TRUE(run.done);
  EXPECT_FALSE(run.released) << "nothing was claimed, so nothing may be released";
}

INSTANTIATE_TEST_SUITE_P(Messages, TpTxDestinations,
                         ::testing::Values(DestinationCase{"ProprietaryAToFF", 0xEF, 0xFF, true},
                                           DestinationCase{"PduTwoExtensionFF", 0xFE, 0xFF, true},
                                           DestinationCase{"NullAddressIsTried", 0xEF, 0xFE, false},
                                           DestinationCase{"Address0", 0xEF, 0x00, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TpTx, RefusalWhoseReportCannotBeWrittenEndsWithItAsStatus) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  LoadMessage(tx, kPfProprietaryA, 0xFF, kSelf, msg);
  // The third part of the script makes the report write fail. For a refusal that is the only
  // write, so the thread ends there.
  TxRun run = RunTx(tx, Wire(msg), {{}, {}, QueueFailure{true, 258}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueWrite);
  EXPECT_FALSE(tx.claimed());
  // The final status is built from the message itself (tag kTagMessageData, 7, 1), because no
  // frame was ever sent. Only the error passed in is taken from the run.
  const CanRecord& s = tx.PrepareFinalStatus(2'501'100'258u, kErrQueueWrite);
  EXPECT_EQ(s.header.tag.get(), kTagMessageData);
  EXPECT_EQ(s.header.ps, 0xFF);
  EXPECT_THAT(DataOf(s), ElementsAre(7, 1));
}

TEST(TpTx, RefusalLeavesTheSessionReadyForTheNextMessage) {
  TpTxSession tx;
  const Bytes first = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, 0xFF, kSelf, first);
  // done alone is required here. The refused run leaves no claim or reason behind to block the
  // next LoadMessage.
  ASSERT_TRUE(RunTx(tx, Wire(first), {}).done);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, first);
  TxRun run = RunTx(tx, Wire(first), {{Cts(2, 1), Eoma()}});
  EXPECT_EQ(run.claims, 1);
  EXPECT_THAT(run.sent, SizeIs(3));
  EXPECT_THAT(run.reports, IsEmpty());
  EXPECT_TRUE(run.released);
}

// ---------------------------------------------------------------------------------------
// Queue failures: they end the thread, after telling the peer where a transfer was open.

TEST(TpTx, RtsWriteFailureEndsTheThreadWithTheRtsAsStatus) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // The middle part maps a write's index among the sent frames to its failure. Index 0 is the RTS.
  TxRun run = RunTx(tx, Wire(msg), {{}, {{0, QueueFailure{true, 258}}}, {}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueWrite);
  EXPECT_EQ(run.end_detail, 258u);
  ASSERT_THAT(run.sent, SizeIs(1));
  // After a failed RTS, the status is the RTS frame itself, not a report. Its code is exactly the
  // one passed to PrepareFinalStatus.
  EXPECT_TRUE(tx.claimed()) << "the thread must know to free tx_session_peer";

  const CanRecord& s = tx.PrepareFinalStatus(2'501'100'258u, kErrQueueWrite);
  EXPECT_EQ(s.header.code.get(), 2'501'100'258u);
  EXPECT_EQ(s.header.tag.get(), kTagFrame);
  EXPECT_EQ(s.header.pf, kCm);
  EXPECT_EQ(s.header.ps, kPeer);
  EXPECT_THAT(DataOf(s), ElementsAre(0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00));
}

TEST(TpTx, PacketWriteFailureAbortsThenEndsWithThePacketFailure) {
  TpTxSession tx;
  const Bytes msg = Sequence(20);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // Writes are counted from 0 = RTS, so index 2 is packet 2. The failed packet is still logged as
  // sent.
  TxRun run = RunTx(tx, Wire(msg), {{Cts(3, 1)}, {{2, QueueFailure{true, 0}}}, {}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueWrite);
  EXPECT_EQ(run.end_detail, 0u);
  // The abort goes out after the failed packet, so the peer learns the transfer is over. No report
  // is written, and the end detail is the packet's (0).
  ASSERT_THAT(run.sent, SizeIs(4));  // RTS, packet 1, packet 2 (failed), abort
  EXPECT_THAT(run.sent[3].data, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_THAT(run.reports, IsEmpty());
}

TEST(TpTx, AbortWriteFailureEndsWithItsOwnDetail) {
  TpTxSession tx;
  const Bytes msg = Sequence(20);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  TxRun run = RunTx(tx, Wire(msg),
                    {{Cts(3, 1)}, {{1, QueueFailure{true, 0}}, {2, QueueFailure{true, 258}}}, {}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_detail, 258u);
}

TEST(TpTx, ControlReadFailureAbortsThenEndsWithErrorTen) {
  TpTxSession tx;
  const Bytes msg = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // A failed control read ends the thread with error 10 and the read's detail (128 for a closed
  // queue, as in the idle read). The abort is still sent first.
  TxRun run = RunTx(tx, Wire(msg), {{ReadFails(kQueueClosed)}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueRead);
  EXPECT_EQ(run.end_detail, 128u);
  ASSERT_THAT(run.sent, SizeIs(2));
  EXPECT_EQ(run.sent[1].data[0], 0xFF);
  const CanRecord& s = tx.PrepareFinalStatus(2'501'000'128u, kErrQueueRead);
  // With no frame or message to show, the status has length 0 and its first data bytes are zeroed.
  EXPECT_EQ(s.header.length.get(), 0);
  EXPECT_EQ(s.data[0], 0);
  EXPECT_EQ(s.data[1], 0);
}

TEST(TpTx, AbortFailureWithAReasonPendingLeavesTheReportAsStatus) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // No answer leads to a time-out, so reason 2 is pending when the abort (index 1) fails. The
  // report is never written; it becomes the final status instead.
  TxRun run = RunTx(tx, Wire(msg), {{}, {{1, QueueFailure{true, 258}}}, {}});
  ASSERT_TRUE(run.ended);
  EXPECT_THAT(run.reports, IsEmpty());
  const CanRecord& s = tx.PrepareFinalStatus(2'501'100'258u, kErrQueueWrite);
  EXPECT_EQ(s.header.code.get(), 2'501'100'258u);
  EXPECT_EQ(s.header.tag.get(), kTagMessageData);
  EXPECT_EQ(s.header.ps, kPeer);
  EXPECT_THAT(DataOf(s), ElementsAre(7, 1));
}

TEST(TpTx, ReportWriteFailureEndsTheThread) {
  TpTxSession tx;
  const Bytes msg = {7, 1, 2, 3, 4, 5, 6, 7, 8};
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, msg);
  // No answer, so the abort goes out and then the reason-2 report write fails. The status is that
  // report: the message's first two bytes.
  TxRun run = RunTx(tx, Wire(msg), {{}, {}, QueueFailure{true, 0}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.end_error, kErrQueueWrite);
  EXPECT_EQ(run.end_detail, 0u);
  const CanRecord& s = tx.PrepareFinalStatus(2'501'100'000u, kErrQueueWrite);
  EXPECT_EQ(s.header.tag.get(), kTagMessageData);
  EXPECT_THAT(DataOf(s), ElementsAre(7, 1));
}

TEST(TpTx, OneSessionServesTransfersOneAfterAnother) {
  TpTxSession tx;
  const Bytes first = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, kPeer, kSelf, first);
  // The first transfer times out and reports. The second, to 0x26, must start clean: no reason
  // carried over, and its RTS goes to the new peer.
  TxRun a = RunTx(tx, Wire(first), {});  // fails with reason 2
  ASSERT_THAT(a.reports, SizeIs(1));
  const Bytes second = Sequence(9);
  LoadMessage(tx, kPfProprietaryA, 0x26, kSelf, second);
  TxRun b = RunTx(tx, Wire(second), {{Cts(2, 1, 0x26), Eoma(0x26)}});
  EXPECT_THAT(b.reports, IsEmpty());
  EXPECT_EQ(tx.reason(), kAbortNone);
  EXPECT_EQ(b.sent[0].ps, 0x26);
  EXPECT_TRUE(b.released);
}

}  // namespace
}  // namespace zrccc::testing
