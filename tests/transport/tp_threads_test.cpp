// The two transport thread loops on real queues and the Linux platform, without the rest of
// the library: the test plays every other thread by reading and writing the queues itself.
// These cases are about what the loops own: the session claim, the stop event, queue
// failures, exit codes and status records. This node is 0x1C; the peer is 0x80.
//
// The threads run on the double's virtual clock: their time-outs pass only when a test moves
// it, so each window is checked to the millisecond and no case waits for real time to pass.
// The test's own reads keep the real clock, as a bound on a failure only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>

#include "comms_core/queue_shapes.h"
#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "platform/faulty_platform.h"
#include "platform/linux_platform.h"
#include "queue/msg_queue.h"
#include "tests/support/wait_for.h"
#include "tests/support/worker_rig.h"
#include "tests/transport/tp_test_util.h"
#include "transport/tp_frames.h"

namespace zrccc::testing {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSelf = 0x1C;
constexpr std::uint8_t kPeer = 0x80;
/// How long a write to a full queue goes on before the thread gives up on it.
constexpr std::uint32_t kWriteGiveUpMs = kWriteAttempts * kWriteTimeoutMs;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

/// A frame that a neighbour on the bus puts on queue `q` every `period_ms` of the clock.
struct Chatter {
  std::uint32_t q;
  ReadInput frame;
  std::uint32_t period_ms;
};

/// A transport thread in a WorkerRig, on a platform that counts its calls and keeps the
/// thread's time; the helpers speak the transport's frames.
class TpThreadTest : public ::testing::Test {
 protected:
  MsgQueue& Q(std::uint32_t q) { return rig_.queue(q); }

  void Put(std::uint32_t q, const ReadInput& frame) {
    ASSERT_EQ(Q(q).Write(frame.record.bytes(), frame.delivered, 1000), kQueueOk);
  }
  void PutMessage(std::uint8_t destination, const Bytes& data) {
    LongCanRecord m{};
    m.header.priority = 6;
    m.header.pf = kPfProprietaryA;
    m.header.ps = destination;
    m.header.sa = kSelf;
    m.header.length.set(static_cast<std::uint16_t>(data.size()));
    std::memcpy(m.data, data.data(), data.size());
    ASSERT_EQ(Q(kTpTxQueue).Write(m.bytes(), static_cast<std::uint32_t>(m.wire_size()), 1000),
              kQueueOk);
  }
  std::optional<CanRecord> Take(std::uint32_t q, std::uint32_t timeout_ms = 2000) {
    CanRecord r{};
    std::uint32_t got = 0;
    if (Q(q).Read(r.bytes(), sizeof r, &got, timeout_ms) != kQueueOk) return std::nullopt;
    return r;
  }
  void FillSerialTx() {
    const ReadInput filler = Frame(0xEF, 0x01, kSelf, {0, 0, 0, 0, 0, 0, 0, 0});
    while (Q(kSerialTxQueue).Write(filler.record.bytes(), filler.delivered, 0) == kQueueOk) {
    }
  }
  /// Moves the thread's clock `ms` forward, one millisecond at a time, while the neighbours
  /// talk: each frame goes out at every multiple of its period from now.
  void AdvanceWhileChatting(std::uint32_t ms, std::initializer_list<Chatter> chatter) {
    for (std::uint32_t t = 1; t <= ms; ++t) {
      ASSERT_TRUE(platform_.Advance(1)) << "the thread did not settle at " << t << " ms";
      for (const Chatter& c : chatter) {
        if (t % c.period_ms == 0) Put(c.q, c.frame);
      }
    }
  }

  void TearDown() override {
    // A thread left inside a transfer sees its stop once the transfer has timed out: let its
    // clock run there, as real time would, before the rig stops it.
    if (rig_.thread() == nullptr) return;
    rig_.RequestStop();
    for (int i = 0; i < 100 && rig_.ExitCode() == kStillActive; ++i) {
      if (!platform_.Advance(100)) break;
    }
  }

  LinuxPlatform linux_;
  // Forwards everything; counts calls, such as the claim's sleeps; the threads' clock.
  FaultyPlatform platform_{linux_, FaultyPlatform::Time::kVirtual};
  WorkerRig rig_{platform_};
};

ReadInput Rts(std::uint8_t size, std::uint8_t packets) {
  return Frame(kPfTpConnection, kSelf, kPeer, {0x10, 0x00, size, packets, 0xFF, 0x00, 0xEF, 0x00});
}
ReadInput Packet(std::uint8_t seq) {
  return Frame(kPfTpData, kSelf, kPeer, {seq, 1, 2, 3, 4, 5, 6, 7});
}
ReadInput Cts(std::uint8_t packets, std::uint8_t next, std::uint8_t from = kPeer) {
  return Frame(kPfTpConnection, kSelf, from, {0x11, packets, next, 0xFF, 0xFF, 0, 0xEF, 0});
}
ReadInput Eoma(std::uint8_t from = kPeer) {
  return Frame(kPfTpConnection, kSelf, from, {0x13, 0, 9, 2, 0xFF, 0, 0xEF, 0});
}

// ---------------------------------------------------------------------------------------
// Multipacket transmit thread.

TEST_F(TpThreadTest, TxClaimsBeforeTheRtsAndReleasesAfterTheEoma) {
  rig_.Start(TpTransmitThread);
  EXPECT_EQ(rig_.Session().tx_session_peer, kNoSessionPeer);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  auto rts = Take(kSerialTxQueue);
  ASSERT_TRUE(rts);
  EXPECT_EQ(rts->header.length.get(), 8);
  EXPECT_EQ(rts->data[0], 0x10);
  EXPECT_EQ(rig_.Session().tx_session_peer, kPeer);
  Put(kTpTxControlQueue, Cts(2, 1));
  ASSERT_TRUE(Take(kSerialTxQueue));
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpTxControlQueue, Eoma());
  EXPECT_TRUE(WaitFor([&] { return rig_.Session().tx_session_peer == kNoSessionPeer; }));
  rig_.RequestStop();
  EXPECT_EQ(rig_.WaitExit(2000), 500'000'000u);
  EXPECT_EQ(Q(kStatusQueue).Count(), 0u);  // success is not reported, nor is a stop
  // A free session is claimed at once, with no pause before the RTS.
  EXPECT_EQ(platform_.Calls(FaultyPlatform::Op::Sleep), 0u);
}

TEST_F(TpThreadTest, TxWaitsWhileReceivingAndAStopThenDropsTheMessage) {
  rig_.Start(TpTransmitThread);
  rig_.SetSession({kNoSessionPeer, 0x55});
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(platform_.Advance(300));
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u) << "an RTS went out during an incoming transfer";
  EXPECT_EQ(Q(kTpTxQueue).Count(), 0u);  // read, and waiting for the claim
  rig_.RequestStop();
  // Seen at the next look at the session, however long the incoming transfer lasts.
  ASSERT_TRUE(platform_.Advance(kTpClaimPollMs));
  EXPECT_EQ(rig_.WaitExit(2000), 500'000'000u);
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u);
  EXPECT_EQ(rig_.Session().tx_session_peer, kNoSessionPeer);
}

TEST_F(TpThreadTest, TxStartsOnceTheIncomingTransferIsReleased) {
  rig_.Start(TpTransmitThread);
  rig_.SetSession({kNoSessionPeer, 0x55});
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(platform_.Advance(200));
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u);
  // While the session is held the thread looks again every 10 ms: at 0, 10, ... 200.
  EXPECT_EQ(platform_.Calls(FaultyPlatform::Op::Sleep), 1u + 200 / kTpClaimPollMs);
  rig_.SetSession({kNoSessionPeer, kNoSessionPeer});
  ASSERT_TRUE(platform_.Advance(kTpClaimPollMs));
  auto rts = Take(kSerialTxQueue);
  ASSERT_TRUE(rts);
  EXPECT_EQ(rts->data[0], 0x10);
  EXPECT_EQ(rig_.Session().tx_session_peer, kPeer);
}

TEST_F(TpThreadTest, TxHoldsKeepAStopWaitingUntilTheTransferEnds) {
  rig_.Start(TpTransmitThread);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Take(kSerialTxQueue));
  rig_.RequestStop();
  // Three holds, 600 ms apart: 1.8 s in all, longer than one 1250 ms wait.
  for (int i = 0; i < 3; ++i) {
    Put(kTpTxControlQueue, Cts(0, 1));
    ASSERT_TRUE(platform_.Advance(600));
    EXPECT_EQ(rig_.ExitCode(), kStillActive);
  }
  Put(kTpTxControlQueue, Eoma());
  EXPECT_EQ(rig_.WaitExit(2000), 500'000'000u);
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u);  // holds sent nothing
}

TEST_F(TpThreadTest, TxControlFramesLeftFromBeforeTheRtsAnswerNothing) {
  rig_.Start(TpTransmitThread);
  // Left over from an earlier transfer: an EOMA, and an abort from 0xFF that the router
  // files here while no transfer runs.
  Put(kTpTxControlQueue, Eoma());
  Put(kTpTxControlQueue,
      Frame(kPfTpConnection, kSelf, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0}));
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  auto rts = Take(kSerialTxQueue);
  ASSERT_TRUE(rts);
  EXPECT_EQ(rts->data[0], 0x10);
  EXPECT_EQ(Q(kTpTxControlQueue).Count(), 0u) << "emptied before the RTS";
  EXPECT_EQ(rig_.Session().tx_session_peer, kPeer) << "a left-over frame ended the transfer";
  Put(kTpTxControlQueue, Cts(2, 1));
  auto p1 = Take(kSerialTxQueue);
  auto p2 = Take(kSerialTxQueue);
  ASSERT_TRUE(p1 && p2);
  EXPECT_THAT(DataOf(*p1), ElementsAre(1, 7, 1, 2, 3, 4, 5, 6));
  EXPECT_THAT(DataOf(*p2), ElementsAre(2, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  Put(kTpTxControlQueue, Eoma());
  EXPECT_TRUE(WaitFor([&] { return rig_.Session().tx_session_peer == kNoSessionPeer; }));
  EXPECT_EQ(Q(kStatusQueue).Count(), 0u);
}

TEST_F(TpThreadTest, TxNoAnswerAbortsAfter1250MsAndReportsReasonTwo) {
  rig_.Start(TpTransmitThread);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Take(kSerialTxQueue));
  ASSERT_TRUE(platform_.Advance(1249));
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u) << "aborted before 1250 ms";
  ASSERT_TRUE(platform_.Advance(1));
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "no abort at 1250 ms";
  EXPECT_EQ(abort->header.pf, kPfTpConnection);
  EXPECT_THAT(DataOf(*abort), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 501'200'002u);
  EXPECT_EQ(report->header.ps, kPeer);
  EXPECT_THAT(DataOf(*report), ElementsAre(7, 1));
  EXPECT_TRUE(WaitFor([&] { return rig_.Session().tx_session_peer == kNoSessionPeer; }));
  EXPECT_EQ(rig_.ExitCode(), kStillActive);  // a failed transfer is not a failed thread
}

TEST_F(TpThreadTest, TxSerialQueueFullWhileTheRtsIsWrittenEndsTheThread) {
  rig_.Start(TpTransmitThread);
  FillSerialTx();
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(platform_.Advance(kWriteGiveUpMs - 1));
  EXPECT_EQ(rig_.ExitCode(), kStillActive) << "gave up on the write early";
  ASSERT_TRUE(platform_.Advance(1));
  EXPECT_EQ(rig_.WaitExit(3000), 2'501'100'258u);
  auto status = Take(kStatusQueue, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header.code.get(), 2'501'100'258u);
  EXPECT_EQ(status->header.tag.get(), kTagFrame);
  EXPECT_EQ(status->header.pf, kPfTpConnection);
  EXPECT_THAT(DataOf(*status), ElementsAre(0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_EQ(rig_.Session().tx_session_peer, kNoSessionPeer);  // freed as the thread ended
}

TEST_F(TpThreadTest, TxRecordLargerThan528BytesEndsTheThreadAndStaysQueued) {
  rig_.Start(TpTransmitThread);
  std::array<std::uint8_t, 529> big{};
  big[14] = 0x01;  // length 513
  big[15] = 0x02;
  ASSERT_EQ(Q(kTpTxQueue).Write(big.data(), big.size(), 1000), kQueueOk);
  EXPECT_EQ(rig_.WaitExit(2000), 2'501'000'000u);
  EXPECT_EQ(Q(kTpTxQueue).Count(), 1u);
  auto status = Take(kStatusQueue, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header.code.get(), 2'501'000'000u);
  EXPECT_EQ(status->header.length.get(), 0);
}

TEST_F(TpThreadTest, TxStatusQueueClosedWhenEndingPostsNothing) {
  rig_.Start(TpTransmitThread);
  Q(kStatusQueue).Close();
  Q(kTpTxQueue).Close();
  EXPECT_EQ(rig_.WaitExit(2000), 2'501'000'128u);
}

// ---------------------------------------------------------------------------------------
// Multipacket receive thread.

TEST_F(TpThreadTest, RxStopDuringATransferTakesEffectAfterItEnds) {
  rig_.Start(TpReceiveThread);
  Put(kTpRxQueue, Rts(9, 2));
  auto cts = Take(kSerialTxQueue);
  ASSERT_TRUE(cts);
  EXPECT_EQ(cts->data[0], 0x11);
  EXPECT_EQ(rig_.Session().rx_session_peer, kPeer);
  rig_.RequestStop();
  Put(kTpRxQueue, Packet(1));
  ASSERT_TRUE(platform_.Settle());  // packet 1 taken; waiting for packet 2
  EXPECT_EQ(rig_.ExitCode(), kStillActive);
  Put(kTpRxQueue, Packet(2));
  auto eoma = Take(kSerialTxQueue);
  ASSERT_TRUE(eoma);
  EXPECT_EQ(eoma->data[0], 0x13);
  EXPECT_EQ(rig_.WaitExit(2000), 600'000'000u);
  auto delivered = Take(kCanRxQueue, 0);
  ASSERT_TRUE(delivered);
  EXPECT_THAT(DataOf(*delivered), ElementsAre(1, 2, 3, 4, 5, 6, 7, 1, 2));
  EXPECT_EQ(Q(kStatusQueue).Count(), 0u);
  EXPECT_EQ(rig_.Session().rx_session_peer, kNoSessionPeer);
}

TEST_F(TpThreadTest, RxTimeOutsAre1250MsAfterTheCtsAnd250MsAfterAPacket) {
  rig_.Start(TpReceiveThread);
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(Take(kSerialTxQueue));
  ASSERT_TRUE(platform_.Advance(1249));
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u) << "aborted before 1250 ms after the CTS";
  ASSERT_TRUE(platform_.Advance(1));
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "no abort at 1250 ms after the CTS";
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 601'300'002u);
  EXPECT_EQ(report->header.length.get(), 0);

  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpRxQueue, Packet(1));
  ASSERT_TRUE(platform_.Advance(249));
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u) << "aborted before 250 ms after the packet";
  ASSERT_TRUE(platform_.Advance(1));
  abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "no abort at 250 ms after the packet";
  report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 601'300'002u);
  EXPECT_THAT(DataOf(*report), ElementsAre(1, 2, 3, 4, 5, 6, 7));
}

TEST_F(TpThreadTest, RxRefusesAnRtsWhileThisNodeSends) {
  rig_.Start(TpReceiveThread);
  rig_.SetSession({0x26, kNoSessionPeer});
  Put(kTpRxQueue, Rts(10, 2));
  auto abort = Take(kSerialTxQueue);
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->header.ps, kPeer);
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 601'300'006u);
  EXPECT_THAT(DataOf(*report), ElementsAre(0x26, 0xFF, 0x00, 0x0A, 0x00, 0x2A));
  EXPECT_EQ(rig_.Session().tx_session_peer, 0x26);
  EXPECT_EQ(rig_.Session().rx_session_peer, kNoSessionPeer);
}

TEST_F(TpThreadTest, RxSerialQueueFullWhileTheCtsIsWrittenEndsTheThread) {
  rig_.Start(TpReceiveThread);
  FillSerialTx();
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(platform_.Advance(kWriteGiveUpMs - 1));
  EXPECT_EQ(rig_.ExitCode(), kStillActive) << "gave up on the write early";
  ASSERT_TRUE(platform_.Advance(1));
  EXPECT_EQ(rig_.WaitExit(3000), 2'601'100'258u);
  auto status = Take(kStatusQueue, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header.tag.get(), kTagFrame);
  EXPECT_THAT(DataOf(*status), ElementsAre(0x11, 0x03, 0x01, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_EQ(rig_.Session().rx_session_peer, kNoSessionPeer);  // freed as the thread ended
}

TEST_F(TpThreadTest, RxQueueClosedDuringATransferStillAbortsThenEnds) {
  rig_.Start(TpReceiveThread);
  // A full SerialTxQueue holds the thread in its CTS write, so the queue is closed inside
  // the transfer and before the thread reads it again.
  FillSerialTx();
  const std::uint32_t fillers = Q(kSerialTxQueue).Count();
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(WaitFor([&] { return rig_.Session().rx_session_peer == kPeer; }));
  Q(kTpRxQueue).Close();
  for (std::uint32_t i = 0; i < fillers; ++i) ASSERT_TRUE(Take(kSerialTxQueue));
  auto cts = Take(kSerialTxQueue);
  ASSERT_TRUE(cts);
  EXPECT_EQ(cts->data[0], 0x11);
  auto abort = Take(kSerialTxQueue);
  ASSERT_TRUE(abort);
  EXPECT_THAT(DataOf(*abort), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_EQ(rig_.WaitExit(2000), 2'601'000'128u);
  auto status = Take(kStatusQueue, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header.code.get(), 2'601'000'128u);
  EXPECT_EQ(status->header.length.get(), 0);
  EXPECT_EQ(Q(kStatusQueue).Count(), 0u);  // no failure report besides
  EXPECT_EQ(rig_.Session().rx_session_peer, kNoSessionPeer);
}

// ---------------------------------------------------------------------------------------
// A transfer that a peer keeps open forever: what Close does with a thread that does not
// stop. Terminating it must end it promptly, and it must touch nothing after it has been
// joined (the sanitizer builds run these cases; TearDown frees the queues it used).

/// Terminates a thread whose peer has kept its transfer open past a stop, and checks that
/// it ends at once with the code it was given.
void ExpectTerminatedPromptly(Platform& platform, WorkerRig& rig) {
  const ThreadHandle thread = rig.thread();
  EXPECT_EQ(rig.ExitCode(), kStillActive) << "the peer did not hold";
  const auto t = Clock::now();
  ASSERT_EQ(platform.TerminateThread(thread, kTerminatedByParentCode), 0u);
  EXPECT_EQ(platform.WaitThread(thread, 2000).status, kWaitSignalled);
  EXPECT_LT(MsSince(t), 1000);
  std::uint32_t code = 0;
  EXPECT_EQ(platform.GetThreadExitCode(thread, &code), 0u);
  EXPECT_EQ(code, kTerminatedByParentCode);
  rig.CloseEndedThread();
}

TEST_F(TpThreadTest, TxHeldOpenByHoldsIsTerminatedPromptly) {
  rig_.Start(TpTransmitThread);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Take(kSerialTxQueue));
  rig_.RequestStop();
  AdvanceWhileChatting(1500, {{kTpTxControlQueue, Cts(0, 1), 300}});
  ExpectTerminatedPromptly(platform_, rig_);
}

TEST_F(TpThreadTest, RxHeldOpenByRepeatedPacketsIsTerminatedPromptly) {
  rig_.Start(TpReceiveThread);
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpRxQueue, Packet(1));
  Put(kTpRxQueue, Packet(3));  // a retransmission CTS; repeats of 3 are dropped meanwhile
  rig_.RequestStop();
  AdvanceWhileChatting(1500, {{kTpRxQueue, Packet(3), 100}});
  ExpectTerminatedPromptly(platform_, rig_);
}

// ---------------------------------------------------------------------------------------
// What a thread leaves when it ends inside a transfer: its session byte is free again, so
// the other direction goes on working; its exit code and status record are as before.

TEST_F(TpThreadTest, TxEndedInsideATransferLeavesTheReceiveSideWorking) {
  rig_.Start(TpTransmitThread);
  FillSerialTx();
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(platform_.Advance(kWriteGiveUpMs));
  ASSERT_EQ(rig_.WaitExit(3000), 2'501'100'258u);
  EXPECT_EQ(rig_.Session().tx_session_peer, kNoSessionPeer);
  ASSERT_TRUE(Take(kStatusQueue, 0));
  Q(kSerialTxQueue).Flush();

  rig_.Restart(TpReceiveThread);
  Put(kTpRxQueue, Rts(9, 2));
  auto cts = Take(kSerialTxQueue);
  ASSERT_TRUE(cts);
  EXPECT_THAT(DataOf(*cts), ElementsAre(0x11, 0x02, 0x01, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  EXPECT_EQ(rig_.Session().rx_session_peer, kPeer);
}

TEST_F(TpThreadTest, RxEndedInsideATransferLeavesTheTransmitSideWorking) {
  rig_.Start(TpReceiveThread);
  FillSerialTx();
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(platform_.Advance(kWriteGiveUpMs));
  ASSERT_EQ(rig_.WaitExit(3000), 2'601'100'258u);
  EXPECT_EQ(rig_.Session().rx_session_peer, kNoSessionPeer);
  ASSERT_TRUE(Take(kStatusQueue, 0));
  Q(kSerialTxQueue).Flush();

  rig_.Restart(TpTransmitThread);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  auto rts = Take(kSerialTxQueue);
  ASSERT_TRUE(rts);
  EXPECT_EQ(rts->data[0], 0x10);
  EXPECT_EQ(rig_.Session().tx_session_peer, kPeer);
}

// ---------------------------------------------------------------------------------------
// Frames that answer nothing of the transfer must not stretch its waits: a destination that
// has gone silent is given up on time however busy its neighbours are.

TEST_F(TpThreadTest, TxStrangersDoNotStretchTheWaitForTheFirstAnswer) {
  rig_.Start(TpTransmitThread);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Take(kSerialTxQueue));
  AdvanceWhileChatting(
      1249, {{kTpTxControlQueue, Eoma(0x33), 100}, {kTpTxControlQueue, Cts(0, 1, 0x33), 150}});
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u) << "aborted before 1250 ms";
  ASSERT_TRUE(platform_.Advance(1));
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "the strangers kept the transfer open";
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 501'200'002u);
}

TEST_F(TpThreadTest, TxStrangersDoNotStretchTheWaitAfterAHold) {
  rig_.Start(TpTransmitThread);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Take(kSerialTxQueue));
  ASSERT_TRUE(platform_.Advance(700));
  Put(kTpTxControlQueue, Cts(0, 0));  // a hold from the destination: a new wait
  AdvanceWhileChatting(1249, {{kTpTxControlQueue, Cts(0, 1, 0x33), 100}});
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u) << "aborted before 1250 ms after the hold";
  ASSERT_TRUE(platform_.Advance(1));
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "the strangers kept the transfer open";
  EXPECT_EQ(abort->data[0], 0xFF);
}

TEST_F(TpThreadTest, RxIgnoredRtsDoesNotStretchTheWaitForThePeer) {
  rig_.Start(TpReceiveThread);
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpRxQueue, Packet(1));
  AdvanceWhileChatting(
      249, {{kTpRxQueue,
             Frame(kPfTpConnection, kSelf, 0xFE, {0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00}),
             50}});
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u) << "aborted before 250 ms after the packet";
  ASSERT_TRUE(platform_.Advance(1));
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "the ignored RTSs kept the transfer open";
  EXPECT_THAT(DataOf(*abort), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 601'300'002u);
}

}  // namespace
}  // namespace zrccc::testing
