// Multipacket transfers through the whole library: host calls on one side, a transport node
// on the bus side of the converter peer on the other. The node (tools/tpnode) reads and
// writes the wire on its own, sharing no code with the library's transport threads.
// The library keeps its own address 0; the peer is 0x80.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/peer_link_fixture.h"
#include "tools/tpnode/tp_node.h"

namespace zrccc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using tools::TpNode;
using tools::TpPgn;

constexpr std::uint8_t kPeer = 0x80;
constexpr TpPgn kPropA{0x00, 0xEF, 0x00};

zrccc_host_comms_object_long LongMessage(std::uint8_t command, std::uint8_t subcommand,
                                         std::uint8_t address, std::size_t length) {
  zrccc_host_comms_object_long m{};
  m.command = command;
  m.subcommand = subcommand;
  m.address = address;
  m.length = static_cast<std::uint16_t>(length);
  for (std::size_t i = 0; i < length; ++i) m.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return m;
}

/// The bytes a message occupies on the bus: command, subcommand, then its data.
Bytes OnTheBus(const zrccc_host_comms_object_long& m) {
  // Built in one pass: growing a two-byte vector trips a false array-bounds warning of
  // optimising builds.
  Bytes b(2u + m.length);
  b[0] = m.command;
  b[1] = m.subcommand;
  std::copy(m.data, m.data + m.length, b.begin() + 2);
  return b;
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 5);
  return b;
}

Bytes FrameBytes(const CanFrame& f) {
  return Bytes(f.data.begin(), f.data.begin() + f.length);
}

class TpLink : public PeerLinkTest {
 protected:
  void SetUp() override {
    // Some runtimes (the thread sanitizer's) start a helper thread of their own with the
    // first thread a program creates; start it before the fixture counts threads.
    std::thread([] {}).join();
    PeerLinkTest::SetUp();
  }

  std::uint32_t WriteLong(const zrccc_host_comms_object_long& m) {
    return core_->WriteMessage(&m, sizeof m, 1000);
  }

  /// The next watchdog report (a host message whose code is not 0).
  std::optional<zrccc_host_comms_object> NextReport(int timeout_ms = 4000) {
    auto got = ReadUntil([](const zrccc_host_comms_object& m) { return m.code != 0; }, timeout_ms);
    if (got.empty() || got.back().code == 0) return std::nullopt;
    return got.back();
  }

  /// Checks that `code` decodes to the transfer error and reason texts given.
  void ExpectTexts(std::uint32_t code, const char* error_text, const char* reason_text) {
    zrccc_return_code_object out{};
    ASSERT_EQ(core_->GetReturnCode(0, code, &out), 0u);
    EXPECT_STREQ(out.error_text, error_text);
    EXPECT_STREQ(out.detail_text, reason_text);
  }

  TpNode node_{peer_, kPeer};
};

constexpr const char* kTxFailure = "MultiPacket Data Transfer TRANSMIT failure";
constexpr const char* kRxFailure = "MultiPacket Data Transfer RECEIVE failure";

// ---------------------------------------------------------------------------------------
// Host to bus.

TEST_F(TpLink, Largest510ByteMessageCrossesPacketByPacket) {
  OpenLink();
  const auto m = LongMessage(0x21, 0x07, kPeer, 510);
  ASSERT_EQ(WriteLong(m), 0u);
  TpNode::ReceiveResult r = node_.Receive({});
  ASSERT_TRUE(r.rts);
  EXPECT_EQ(r.rts->from, 0x00);
  EXPECT_EQ(r.rts->size, 512);
  EXPECT_EQ(r.rts->packets, 74);
  EXPECT_EQ(r.rts->limit, 0xFF);
  EXPECT_EQ(r.rts->pgn, kPropA);
  // Size 0x0200 high byte first.
  EXPECT_THAT(FrameBytes(r.rts->frame), ElementsAre(0x10, 0x02, 0x00, 74, 0xFF, 0x00, 0xEF, 0x00));
  ASSERT_EQ(r.packets.size(), 74u);
  for (std::size_t i = 0; i < r.packets.size(); ++i) {
    EXPECT_EQ(r.packets[i].data[0], i + 1) << "packets out of order";
    EXPECT_EQ(r.packets[i].id.priority, 6);
    EXPECT_EQ(r.packets[i].id.sa, 0x00);
  }
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.message, OnTheBus(m));
  // 512 = 73 × 7 + 1: the last packet carries one byte and six fill bytes.
  EXPECT_THAT(FrameBytes(r.packets.back()),
              ElementsAre(74, m.data[509], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_TRUE(node_.Quiet(200));
  EXPECT_FALSE(NextReport(400)) << "a successful transfer is not reported";
}

TEST_F(TpLink, ReceiverPacesWithPiecesHoldsRepeatsAndPastTheEnd) {
  OpenLink();
  const auto m = LongMessage(0x30, 0x01, kPeer, 40);  // 42 bytes, 6 packets
  ASSERT_EQ(WriteLong(m), 0u);
  TpNode::ReceivePlan plan;
  plan.steps = {{2, 1},       // packets 1-2
                {0, 1, 600},  // a hold, then a pause shorter than 1250 ms
                {0, 1, 600},  // and another
                {2, 3},       // packets 3-4
                {2, 2},       // 2 and 3 again
                {3, 5}};      // 5, 6 and a seventh past the end
  TpNode::ReceiveResult r = node_.Receive(plan);
  ASSERT_TRUE(r.rts);
  std::vector<int> seqs;
  for (const CanFrame& f : r.packets) seqs.push_back(f.data[0]);
  EXPECT_THAT(seqs, ElementsAre(1, 2, 3, 4, 2, 3, 5, 6, 7));
  EXPECT_EQ(FrameBytes(r.packets[1]), FrameBytes(r.packets[4]));  // same contents again
  EXPECT_THAT(FrameBytes(r.packets[8]), ElementsAre(7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.message, OnTheBus(m));
  EXPECT_FALSE(NextReport(400));
}

TEST_F(TpLink, PduTwoMessageCarriesItsGroupExtension) {
  OpenLink();
  auto m = LongMessage(0x05, 0x02, 0x44, 10);  // command 5: Commanded Address, PGN 0xFED8
  ASSERT_EQ(WriteLong(m), 0u);
  TpNode other(peer_, 0xD8);  // PDU2: the group extension stands where a destination would
  auto rts = other.ExpectRts(2000);
  ASSERT_TRUE(rts);
  EXPECT_THAT(FrameBytes(rts->frame), ElementsAre(0x10, 0x00, 0x0C, 0x02, 0xFF, 0x00, 0xFE, 0xD8));
  ASSERT_TRUE(other.SendEoma(12, 2, rts->pgn));
  EXPECT_FALSE(NextReport(400));
}

TEST_F(TpLink, SilentPeerIsAbortedAndReportedWithTheHeaderOnly) {
  OpenLink();
  const auto m = LongMessage(0x41, 0x09, kPeer, 20);
  ASSERT_EQ(WriteLong(m), 0u);
  TpNode::ReceivePlan plan;
  plan.steps = {{0, 1}};  // one hold, then silence
  plan.finish = TpNode::Finish::kSilent;
  ASSERT_TRUE(node_.Receive(plan).rts);
  const auto t = Clock::now();
  auto abort = node_.NextControl(3000);
  ASSERT_TRUE(abort);
  EXPECT_GE(Clock::now() - t, std::chrono::milliseconds(1150));
  EXPECT_THAT(FrameBytes(*abort), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));

  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 501'200'002u);
  EXPECT_EQ(report->command, 0x41);
  EXPECT_EQ(report->subcommand, 0x09);
  EXPECT_EQ(report->address, kPeer);
  EXPECT_EQ(std::uint16_t{report->length}, 0);  // a packed field: copy, do not bind
  ExpectTexts(report->code, kTxFailure, "Connection Aborted: Timeout error waiting for repsonse");
}

TEST_F(TpLink, PeerAbortIsReportedWithThePeerFrame) {
  OpenLink();
  const auto m = LongMessage(0x41, 0x0A, kPeer, 20);
  ASSERT_EQ(WriteLong(m), 0u);
  TpNode::ReceivePlan plan;
  plan.steps = {{1, 1}};
  plan.finish = TpNode::Finish::kAbort;
  ASSERT_TRUE(node_.Receive(plan).rts);
  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 501'200'001u);
  EXPECT_EQ(report->command, 0x41);
  EXPECT_EQ(report->subcommand, 0x0A);
  EXPECT_EQ(report->address, kPeer);
  EXPECT_THAT(DataOf(*report), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ExpectTexts(report->code, kTxFailure, "Connection aborted by other side");
  EXPECT_TRUE(node_.Quiet(300)) << "no frame answers the peer's abort";
}

TEST_F(TpLink, CtsForPacketZeroIsAbortedAsUnexpected) {
  OpenLink();
  const auto m = LongMessage(0x41, 0x0B, kPeer, 20);
  ASSERT_EQ(WriteLong(m), 0u);
  auto rts = node_.ExpectRts(2000);
  ASSERT_TRUE(rts);
  ASSERT_TRUE(node_.SendCts(3, 0, rts->pgn));
  auto abort = node_.NextFrame(2000);
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->id.pf, TpNode::kPfCm) << "a packet went out for packet number 0";
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 501'200'004u);
  EXPECT_THAT(DataOf(*report), ElementsAre(0x11, 3, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  ExpectTexts(report->code, kTxFailure, "Unexpected/Unsupported data during handshaking");
}

TEST_F(TpLink, MessagesQueuedBehindATransferFollowInOrder) {
  OpenLink();
  const auto a = LongMessage(0x50, 1, kPeer, 30);
  const auto b = LongMessage(0x50, 2, kPeer, 100);
  ASSERT_EQ(WriteLong(a), 0u);
  ASSERT_EQ(WriteLong(b), 0u);
  TpNode::ReceiveResult ra = node_.Receive({});
  TpNode::ReceiveResult rb = node_.Receive({});
  EXPECT_EQ(ra.message, OnTheBus(a));
  EXPECT_EQ(rb.message, OnTheBus(b));
  EXPECT_FALSE(NextReport(300));
}

TEST_F(TpLink, HoldsWithNextPacketZeroKeepTheTransferOpen) {
  OpenLink();
  const auto m = LongMessage(0x31, 0x02, kPeer, 20);  // 22 bytes, 4 packets
  ASSERT_EQ(WriteLong(m), 0u);
  TpNode::ReceivePlan plan;
  plan.steps = {{0, 0}, {0, 0, 600}, {0, 0, 600}, {4, 1, 600}};  // 1.8 s of holds
  TpNode::ReceiveResult r = node_.Receive(plan);
  ASSERT_TRUE(r.rts);
  std::vector<int> seqs;
  for (const CanFrame& f : r.packets) seqs.push_back(f.data[0]);
  EXPECT_THAT(seqs, ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(r.controls.empty()) << "the library aborted a hold";
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.message, OnTheBus(m));
  EXPECT_FALSE(NextReport(400));
}

TEST_F(TpLink, LongMessageToTheGlobalAddressIsRefusedAndReported) {
  OpenLink();
  TpNode everyone(peer_, 0xFF);
  ASSERT_EQ(WriteLong(LongMessage(0x41, 0x0C, 0xFF, 20)), 0u);
  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 501'200'004u);
  EXPECT_EQ(report->command, 0x41);
  EXPECT_EQ(report->subcommand, 0x0C);
  EXPECT_EQ(report->address, 0xFF);
  EXPECT_EQ(std::uint16_t{report->length}, 0);  // no control frame to show
  ExpectTexts(report->code, kTxFailure, "Unexpected/Unsupported data during handshaking");
  EXPECT_TRUE(everyone.Quiet(300));
  EXPECT_TRUE(everyone.strays().empty()) << "a frame went on the bus";
  EXPECT_EQ(core_->session_for_test().tx_session_peer, kNoSessionPeer);
  // Nothing was left claimed: the next message goes out at once.
  const auto next = LongMessage(0x41, 0x0D, kPeer, 20);
  ASSERT_EQ(WriteLong(next), 0u);
  TpNode::ReceiveResult r = node_.Receive({});
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.message, OnTheBus(next));
}

// Frames in the library's way while it sends: left in its control queue from before the
// transfer, or sent by others meanwhile. The transfer must run as if they had never been
// there: every packet on the wire once, the destination's EOMA ends it, nothing reported.
struct StrangerCase {
  const char* name;
  bool before_the_write;  // sent (and routed) before the host writes the message
  std::uint8_t from;
  Bytes frame;  // TP.CM data
};

void PrintTo(const StrangerCase& c, std::ostream* os) {
  *os << c.name;
}

class TpLinkStrangers : public TpLink, public ::testing::WithParamInterface<StrangerCase> {
 protected:
  /// Returns once the library has routed every frame sent before: the serial receive thread
  /// routes in arrival order, and this frame ends in the host's queue.
  void Settle() {
    ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(kPfProprietaryA, 0x00, 0x81, {0xC0, 0xDE})));
    auto got = ReadUntil([](const zrccc_host_comms_object& m) { return m.command == 0xC0; }, 2000);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().command, 0xC0);
  }
};

TEST_P(TpLinkStrangers, LeaveTheTransferToRunNormally) {
  const StrangerCase& c = GetParam();
  OpenLink();
  TpNode stranger(peer_, c.from);
  if (c.before_the_write) {
    ASSERT_TRUE(stranger.SendControl(c.frame));
    Settle();
  }
  const auto m = LongMessage(0x52, 0x01, kPeer, 20);  // 22 bytes, 4 packets
  ASSERT_EQ(WriteLong(m), 0u);
  auto rts = node_.ExpectRts(2000);
  ASSERT_TRUE(rts);
  if (!c.before_the_write) {
    ASSERT_TRUE(stranger.SendControl(c.frame));
  }
  ASSERT_TRUE(node_.SendCts(rts->packets, 1, rts->pgn));
  Bytes received;
  for (int seq = 1; seq <= rts->packets; ++seq) {
    auto f = node_.NextFrame(2000);
    ASSERT_TRUE(f) << "packet " << seq << " did not come";
    ASSERT_EQ(f->id.pf, TpNode::kPfDt) << "the library gave up: " << int{f->data[0]};
    EXPECT_EQ(f->data[0], seq);
    received.insert(received.end(), f->data.begin() + 1, f->data.end());
  }
  received.resize(rts->size);
  EXPECT_EQ(received, OnTheBus(m));
  ASSERT_TRUE(node_.SendEoma(rts->size, rts->packets, rts->pgn));
  EXPECT_TRUE(WaitFor([&] { return core_->session_for_test().tx_session_peer == kNoSessionPeer; },
                      std::chrono::milliseconds(2000)));
  EXPECT_TRUE(node_.Quiet(200));
  EXPECT_FALSE(NextReport(300));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TpLinkStrangers,
    ::testing::Values(
        StrangerCase{
            "StaleEomaFromTheDestination", true, kPeer, {0x13, 0, 22, 4, 0xFF, 0x00, 0xEF, 0x00}},
        StrangerCase{"AbortFromFFBeforeTheWrite",
                     true,
                     0xFF,
                     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        StrangerCase{"EomaFromAnotherNode", false, 0x33, {0x13, 0, 22, 4, 0xFF, 0x00, 0xEF, 0x00}},
        StrangerCase{"CtsFromAnotherNode", false, 0x33, {0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        StrangerCase{"EomaAboutAnotherPgnFromTheDestination",
                     false,
                     kPeer,
                     {0x13, 0, 22, 4, 0xFF, 0x00, 0xFE, 0xD8}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Bus to host.

TEST_F(TpLink, FortyTwoBytesFromThePeerReachTheHostIntact) {
  OpenLink();
  const Bytes msg = Pattern(42, 0x11);
  TpNode::SendResult r = node_.SendMessage(msg, kPropA);
  ASSERT_TRUE(r.eoma);
  ASSERT_EQ(r.controls.size(), 2u);
  EXPECT_THAT(FrameBytes(r.controls[0]), ElementsAre(0x11, 6, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_THAT(FrameBytes(r.controls[1]), ElementsAre(0x13, 0, 42, 6, 0xFF, 0x00, 0xEF, 0x00));
  auto m = Read(2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, 0u);
  EXPECT_EQ(m->command, msg[0]);
  EXPECT_EQ(m->subcommand, msg[1]);
  EXPECT_EQ(m->address, kPeer);
  EXPECT_EQ(DataOf(*m), Bytes(msg.begin() + 2, msg.end()));
}

TEST_F(TpLink, FortyThreeBytesAreRefusedAndReported) {
  OpenLink();
  TpNode::SendResult r = node_.SendMessage(Pattern(43, 1), kPropA);
  ASSERT_TRUE(r.aborted);
  EXPECT_THAT(FrameBytes(r.controls[0]),
              ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 601'300'006u);
  EXPECT_EQ(report->command, 0);
  EXPECT_EQ(report->subcommand, 0);
  EXPECT_THAT(DataOf(*report), ElementsAre(0xFF, 0xFF, 0x00, 0x2B, 0x00, 0x2A));
  ExpectTexts(report->code, kRxFailure, "Not enough resources to continue to receive");
}

TEST_F(TpLink, OutOfOrderPacketsAreAskedForAgain) {
  OpenLink();
  const Bytes msg = Pattern(20, 0x40);
  ASSERT_TRUE(node_.SendRts(20, 3, kPropA));
  auto cts = node_.NextControl(2000);
  ASSERT_TRUE(cts);
  for (int seq : {1, 3, 3, 2, 3}) {
    ASSERT_TRUE(node_.SendPacket(static_cast<std::uint8_t>(seq), msg));
  }
  auto again = node_.NextControl(2000);
  ASSERT_TRUE(again);
  EXPECT_THAT(FrameBytes(*again), ElementsAre(0x11, 2, 2, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  auto eoma = node_.NextControl(2000);
  ASSERT_TRUE(eoma);
  EXPECT_EQ(eoma->data[0], 0x13);
  auto m = Read(2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(DataOf(*m), Bytes(msg.begin() + 2, msg.end()));
}

TEST_F(TpLink, PauseBetweenPacketsIsReportedWithTheBytesSoFar) {
  OpenLink();
  const Bytes msg = Pattern(20, 0x40);
  ASSERT_TRUE(node_.SendRts(20, 3, kPropA));
  ASSERT_TRUE(node_.NextControl(2000));
  ASSERT_TRUE(node_.SendPacket(1, msg));
  auto abort = node_.NextControl(2000);  // after 250 ms of silence
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 601'300'002u);
  EXPECT_EQ(report->address, kPeer);
  EXPECT_EQ(DataOf(*report), Bytes(msg.begin(), msg.begin() + 7));
  ExpectTexts(report->code, kRxFailure, "Connection Aborted: Timeout error waiting for repsonse");
}

TEST_F(TpLink, OutOfOrderAfterThreeRetransmissionsIsReportedWithTheBytesSoFar) {
  OpenLink();
  const Bytes msg = Pattern(35, 0x20);
  ASSERT_TRUE(node_.SendRts(35, 5, kPropA));
  ASSERT_TRUE(node_.NextControl(2000));
  // Each gap draws a retransmission CTS that the next packet in order answers; the fourth
  // gap comes after three of them.
  for (int seq : {1, 3, 2, 4, 3, 5, 4, 1}) {
    ASSERT_TRUE(node_.SendPacket(static_cast<std::uint8_t>(seq), msg));
  }
  for (int i = 0; i < 3; ++i) {
    auto again = node_.NextControl(2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data[0], 0x11);
  }
  auto abort = node_.NextControl(2000);
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 601'300'003u);
  EXPECT_EQ(report->address, kPeer);
  EXPECT_EQ(DataOf(*report), Bytes(msg.begin(), msg.begin() + 28));
  ExpectTexts(report->code, kRxFailure, "Connection Aborted: Too many re-transmit requests");
}

// Transfers from the peer that end early; the report's data are the frame that ended it.
struct EndCase {
  const char* name;
  std::uint8_t reason;
  const char* text;
  Bytes frame;          // TP.CM data sent after packet 1
  std::uint8_t from;    // its sender
  bool library_aborts;  // the library answers with an abort to the peer
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class TpLinkEnds : public TpLink, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TpLinkEnds, ReachTheHostAsReportsWithTheirReason) {
  const EndCase& c = GetParam();
  OpenLink();
  const Bytes msg = Pattern(20, 0x40);
  ASSERT_TRUE(node_.SendRts(20, 3, kPropA));
  ASSERT_TRUE(node_.NextControl(2000));
  ASSERT_TRUE(node_.SendPacket(1, msg));
  TpNode sender(peer_, c.from);
  ASSERT_TRUE(sender.SendControl(c.frame));
  if (c.library_aborts) {
    auto abort = node_.NextControl(2000);
    ASSERT_TRUE(abort);
    EXPECT_THAT(FrameBytes(*abort), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  }
  auto report = NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 601'300'000u + c.reason);
  EXPECT_EQ(report->address, kPeer);
  EXPECT_EQ(DataOf(*report), c.frame);
  ExpectTexts(report->code, kRxFailure, c.text);
  if (!c.library_aborts) {
    EXPECT_TRUE(node_.Quiet(300));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, TpLinkEnds,
                         ::testing::Values(EndCase{"PeerAbort",
                                                   1,
                                                   "Connection aborted by other side",
                                                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
                                                   kPeer,
                                                   false},
                                           EndCase{"RtsFromAThirdNode",
                                                   5,
                                                   "Unable to synchronize with source",
                                                   {0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00},
                                                   0x90,
                                                   true},
                                           EndCase{"BamDuringTheTransfer",
                                                   4,
                                                   "Unexpected/Unsupported data during handshaking",
                                                   {0x20, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00},
                                                   kPeer,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

// RTS and BAM from addresses no node sends from: never answered, never claimed, and no
// disturbance to a transfer in progress.
struct NoSuchSourceCase {
  const char* name;
  std::uint8_t from;
  std::uint8_t control;
};

void PrintTo(const NoSuchSourceCase& c, std::ostream* os) {
  *os << c.name;
}

class TpLinkNoSuchSource : public TpLink, public ::testing::WithParamInterface<NoSuchSourceCase> {};

TEST_P(TpLinkNoSuchSource, IsIgnoredIdleAndInsideATransfer) {
  const NoSuchSourceCase& c = GetParam();
  OpenLink();
  TpNode nobody(peer_, c.from);
  const Bytes opener = {c.control, 0x00, 0x14, 0x03, 0xFF, 0x00, 0xEF, 0x00};
  ASSERT_TRUE(nobody.SendControl(opener));
  EXPECT_TRUE(nobody.Quiet(300)) << "answered while idle";
  EXPECT_EQ(core_->session_for_test().rx_session_peer, kNoSessionPeer);

  const Bytes msg = Pattern(20, 0x40);
  ASSERT_TRUE(node_.SendRts(20, 3, kPropA));
  auto cts = node_.NextControl(2000);
  ASSERT_TRUE(cts);
  EXPECT_EQ(cts->data[0], 0x11);
  ASSERT_TRUE(node_.SendPacket(1, msg));
  ASSERT_TRUE(nobody.SendControl(opener));
  ASSERT_TRUE(node_.SendPacket(2, msg));
  ASSERT_TRUE(node_.SendPacket(3, msg));
  auto eoma = node_.NextControl(2000);
  ASSERT_TRUE(eoma);
  EXPECT_EQ(eoma->data[0], 0x13) << "the transfer was ended";
  auto m = Read(2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, kPeer);
  EXPECT_EQ(DataOf(*m), Bytes(msg.begin() + 2, msg.end()));
  EXPECT_FALSE(NextReport(300));
  EXPECT_TRUE(nobody.Quiet(100));
}

INSTANTIATE_TEST_SUITE_P(Sources, TpLinkNoSuchSource,
                         ::testing::Values(NoSuchSourceCase{"RtsFromFE", 0xFE, 0x10},
                                           NoSuchSourceCase{"RtsFromFF", 0xFF, 0x10},
                                           NoSuchSourceCase{"BamFromFE", 0xFE, 0x20},
                                           NoSuchSourceCase{"BamFromFF", 0xFF, 0x20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TpLink, IdleBamIsNeverAnswered) {
  OpenLink();
  ASSERT_TRUE(node_.SendBam(20, 3, kPropA));
  EXPECT_TRUE(node_.Quiet(300));
  EXPECT_FALSE(NextReport(300));
  // And the node is served as usual afterwards.
  EXPECT_TRUE(node_.SendMessage(Pattern(9, 2), kPropA).eoma);
}

TEST_F(TpLink, RtsWhileTheLibrarySendsIsRefused) {
  OpenLink();
  ASSERT_EQ(WriteLong(LongMessage(0x60, 0x01, 0x26, 20)), 0u);  // 0x26 never answers
  TpNode silent(peer_, 0x26);
  ASSERT_TRUE(silent.ExpectRts(2000));
  TpNode::SendResult r = node_.SendMessage(Pattern(10, 1), kPropA);
  EXPECT_TRUE(r.aborted);
  auto refused = NextReport();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 601'300'006u);
  EXPECT_THAT(DataOf(*refused), ElementsAre(0x26, 0xFF, 0x00, 0x0A, 0x00, 0x2A));
  auto timed_out = NextReport();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->code, 501'200'002u);
  EXPECT_EQ(timed_out->address, 0x26);
}

// ---------------------------------------------------------------------------------------
// A peer that never lets a transfer end must not keep Close from returning. Close stops the
// serial receive thread before the transport threads, so the peer's frames stop reaching
// them and the open transfer ends by its own time-out; a thread that still does not stop
// is terminated after 5 s (the thread rig in tests/transport covers that path).

/// Runs `keep_open` on the node every `period_ms` from another thread until stopped.
class Keeper {
 public:
  template <typename F>
  Keeper(int period_ms, F keep_open)
      : thread_([this, period_ms, keep_open] {
          while (!stop_.load()) {
            keep_open();
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
          }
        }) {}
  ~Keeper() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TpLink, CloseReturnsWhileAReceiverHoldsTheOutgoingTransferOpen) {
  OpenLink();
  ASSERT_EQ(WriteLong(LongMessage(0x70, 0x01, kPeer, 20)), 0u);
  auto rts = node_.ExpectRts(2000);
  ASSERT_TRUE(rts);
  const TpPgn pgn = rts->pgn;
  Keeper holds(400, [&] { node_.SendCts(0, 1, pgn); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past one 1250 ms wait
  EXPECT_EQ(ExitCode(kThreadTpTx), kStillActive);
  const auto t = Clock::now();
  EXPECT_EQ(core_->Close(), 0u);
  const auto took = Clock::now() - t;
  holds.Stop();
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST_F(TpLink, CloseReturnsWhileASenderKeepsTheIncomingTransferOpen) {
  OpenLink();
  const Bytes msg = Pattern(20, 0x40);
  ASSERT_TRUE(node_.SendRts(20, 3, kPropA));
  ASSERT_TRUE(node_.NextControl(2000));
  ASSERT_TRUE(node_.SendPacket(1, msg));
  ASSERT_TRUE(node_.SendPacket(3, msg));  // draws a retransmission CTS; repeats are dropped
  // Packet 3 again and again, well within 250 ms each: every frame read starts a new wait.
  Keeper repeats(100, [&] { node_.SendPacket(3, msg); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(ExitCode(kThreadTpRx), kStillActive);
  EXPECT_EQ(core_->session_for_test().rx_session_peer, kPeer);
  const auto t = Clock::now();
  EXPECT_EQ(core_->Close(), 0u);
  const auto took = Clock::now() - t;
  repeats.Stop();
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

}  // namespace
}  // namespace zrccc::testing
