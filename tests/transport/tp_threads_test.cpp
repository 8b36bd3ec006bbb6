// The two transport thread loops on real queues and the Linux platform, without the rest of
// the library: the test plays every other thread by reading and writing the queues itself.
// These cases are about what the loops own: the session claim, the stop event, queue
// failures, exit codes and status records. This node is 0x1C; the peer is 0x80.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "comms_core/queue_shapes.h"
#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "platform/faulty_platform.h"
#include "platform/linux_platform.h"
#include "queue/msg_queue.h"
#include "tests/support/wait_for.h"
#include "tests/support/worker_rig.h"
#include "tests/transport/tp_test_util.h"

namespace zrccc::testing {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSelf = 0x1C;
constexpr std::uint8_t kPeer = 0x80;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

/// A transport thread in a WorkerRig, on a platform that counts its calls; the helpers speak
/// the transport's frames.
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

  LinuxPlatform linux_;
  // Forwards everything; counts calls, such as the claim's sleeps.
  FaultyPlatform platform_{linux_};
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
  EXPECT_FALSE(Take(kSerialTxQueue, 300)) << "an RTS went out during an incoming transfer";
  EXPECT_EQ(Q(kTpTxQueue).Count(), 0u);  // read, and waiting for the claim
  const auto t = Clock::now();
  rig_.RequestStop();
  EXPECT_EQ(rig_.WaitExit(2000), 500'000'000u);
  EXPECT_LT(MsSince(t), 500);
  EXPECT_EQ(Q(kSerialTxQueue).Count(), 0u);
  EXPECT_EQ(rig_.Session().tx_session_peer, kNoSessionPeer);
}

TEST_F(TpThreadTest, TxStartsOnceTheIncomingTransferIsReleased) {
  rig_.Start(TpTransmitThread);
  rig_.SetSession({kNoSessionPeer, 0x55});
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_FALSE(Take(kSerialTxQueue, 200));
  // While the session is held the thread looks again every 10 ms.
  EXPECT_GE(platform_.Calls(FaultyPlatform::Op::Sleep), 5u);
  rig_.SetSession({kNoSessionPeer, kNoSessionPeer});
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
    EXPECT_EQ(rig_.WaitExit(600), kStillActive);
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
  const auto t = Clock::now();
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort);
  EXPECT_GE(MsSince(t), 1150);
  EXPECT_LT(MsSince(t), 2500);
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
  EXPECT_EQ(rig_.WaitExit(100), kStillActive);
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
  auto t = Clock::now();
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort);
  EXPECT_GE(MsSince(t), 1150);
  EXPECT_LT(MsSince(t), 2500);
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 601'300'002u);
  EXPECT_EQ(report->header.length.get(), 0);

  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpRxQueue, Packet(1));
  t = Clock::now();
  abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort);
  EXPECT_GE(MsSince(t), 200);
  EXPECT_LT(MsSince(t), 1100);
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

/// Feeds frames into a queue every `period_ms` from another thread until stopped.
class Feeder {
 public:
  Feeder(MsgQueue& queue, ReadInput frame, int period_ms)
      : thread_([this, &queue, frame, period_ms] {
          while (!stop_.load()) {
            (void)queue.Write(frame.record.bytes(), frame.delivered, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
          }
        }) {}
  ~Feeder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void ExpectTerminatedPromptly(Platform& platform, WorkerRig& rig) {
  rig.RequestStop();
  const ThreadHandle thread = rig.thread();
  EXPECT_EQ(platform.WaitThread(thread, 1500).status, kWaitTimeout) << "the peer did not hold";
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
  Feeder holds(Q(kTpTxControlQueue), Cts(0, 1), 300);
  ExpectTerminatedPromptly(platform_, rig_);
  holds.Stop();
}

TEST_F(TpThreadTest, RxHeldOpenByRepeatedPacketsIsTerminatedPromptly) {
  rig_.Start(TpReceiveThread);
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpRxQueue, Packet(1));
  Put(kTpRxQueue, Packet(3));  // a retransmission CTS; repeats of 3 are dropped meanwhile
  Feeder repeats(Q(kTpRxQueue), Packet(3), 100);
  ExpectTerminatedPromptly(platform_, rig_);
  repeats.Stop();
}

// ---------------------------------------------------------------------------------------
// What a thread leaves when it ends inside a transfer: its session byte is free again, so
// the other direction goes on working; its exit code and status record are as before.

TEST_F(TpThreadTest, TxEndedInsideATransferLeavesTheReceiveSideWorking) {
  rig_.Start(TpTransmitThread);
  FillSerialTx();
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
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
  const auto t = Clock::now();
  Feeder eomas(Q(kTpTxControlQueue), Eoma(0x33), 100);
  Feeder holds(Q(kTpTxControlQueue), Cts(0, 1, 0x33), 150);
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "the strangers kept the transfer open";
  EXPECT_GE(MsSince(t), 1150);
  EXPECT_EQ(abort->data[0], 0xFF);
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 501'200'002u);
}

TEST_F(TpThreadTest, TxStrangersDoNotStretchTheWaitAfterAHold) {
  rig_.Start(TpTransmitThread);
  PutMessage(kPeer, {7, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpTxControlQueue, Cts(0, 0));  // a hold from the destination: a new wait
  const auto t = Clock::now();
  Feeder holds(Q(kTpTxControlQueue), Cts(0, 1, 0x33), 100);
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "the strangers kept the transfer open";
  EXPECT_GE(MsSince(t), 1150);
  EXPECT_EQ(abort->data[0], 0xFF);
}

TEST_F(TpThreadTest, RxIgnoredRtsDoesNotStretchTheWaitForThePeer) {
  rig_.Start(TpReceiveThread);
  Put(kTpRxQueue, Rts(20, 3));
  ASSERT_TRUE(Take(kSerialTxQueue));
  Put(kTpRxQueue, Packet(1));
  const auto t = Clock::now();
  Feeder ignored(
      Q(kTpRxQueue),
      Frame(kPfTpConnection, kSelf, 0xFE, {0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00}), 50);
  auto abort = Take(kSerialTxQueue, 3000);
  ASSERT_TRUE(abort) << "the ignored RTSs kept the transfer open";
  EXPECT_GE(MsSince(t), 200);
  EXPECT_THAT(DataOf(*abort), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00));
  auto report = Take(kStatusQueue);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->header.code.get(), 601'300'002u);
}

}  // namespace
}  // namespace zrccc::testing
