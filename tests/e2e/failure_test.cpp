// Threads that end on an error leave the exit codes and status records they should, and the
// watchdog reports them to the host.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "tests/support/peer_link_fixture.h"

namespace zrccc::testing {
namespace {

using Op = FaultyPlatform::Op;

bool IsExitReport(const zrccc_host_comms_object& m, std::uint32_t code) {
  return m.code == code && m.command == 0 && m.subcommand == 0 && m.address == 0 && m.length == 0;
}

std::size_t CountCode(const std::vector<zrccc_host_comms_object>& got, std::uint32_t code) {
  return static_cast<std::size_t>(
      std::count_if(got.begin(), got.end(), [&](const auto& m) { return m.code == code; }));
}

class Failures : public PeerLinkTest {
 protected:
  /// Fails thread `thread`'s next poll of its stop event with `error`. Threads 1 and the
  /// watchdog share one stop event, so the rule also looks at who is polling. An idle thread
  /// polls only when something wakes it, so this also gives it something.
  void FailStopPoll(std::uint32_t thread, OsError error) {
    faulty_.FailWhen(
        Op::WaitEvent,
        [this](const FaultyPlatform::Call& c) {
          return armed_.load() && c.caller == watched_thread_.load() &&
                 c.event == watched_event_.load();
        },
        error, 1);
    OpenLink();
    watched_event_ = core_->event_for_test(thread == kThreadWatchdog ? 1 : thread);
    watched_thread_ = core_->thread_for_test(thread);
    armed_ = true;
    // Thread 1 shares its stop event with the watchdog, so a message wakes it and a status
    // record the watchdog; any other worker is woken by its own stop event, whose poll then
    // fails instead of seeing the set.
    if (thread == kThreadMainTx) {
      ASSERT_EQ(Write(Message(7, 1, 0x26, {1})), 0u);
    } else if (thread == kThreadWatchdog) {
      CanRecord nothing{};  // a status record with code 0 is not forwarded
      ASSERT_EQ(
          core_->queue_for_test(kStatusQueue)->Write(nothing.bytes(), kCanRecordHeaderSize, 0), 0u);
    } else {
      ASSERT_EQ(linux_.SetEvent(core_->event_for_test(thread)), 0u);
    }
  }

  std::atomic<bool> armed_{false};
  std::atomic<EventHandle> watched_event_{nullptr};
  std::atomic<ThreadHandle> watched_thread_{nullptr};
};

class StopPollFailure : public Failures, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(StopPollFailure, EndsTheThreadAndIsReportedEveryPass) {
  const std::uint32_t thread = GetParam();
  FailStopPoll(thread, EINVAL);
  const std::uint32_t code = FailureCode(thread, kErrUnknown, EINVAL);  // 2,k00,100,022
  EXPECT_EQ(WaitExit(thread, 2000), code);
  // The status record holds no message (code alone), and every pass reports the ended
  // thread again, about ten times a second.
  const auto got = ReadUntil([&](const auto&) { return false; }, 600);
  EXPECT_GE(CountCode(got, code), 3u);
  for (const auto& m : got) EXPECT_TRUE(IsExitReport(m, code)) << "code " << m.code;
}

INSTANTIATE_TEST_SUITE_P(Workers, StopPollFailure,
                         ::testing::Values(kThreadMainTx, kThreadMainRx, kThreadSerialTx,
                                           kThreadSerialRx),
                         [](const auto& info) { return "Thread" + std::to_string(info.param); });

TEST_F(Failures, SerialTransmitPortFailureReturnsTheFrameToTheHost) {
  faulty_.FailNth(Op::WriteSerial, 1, EIO);
  OpenLink();
  ASSERT_EQ(Write(Message(7, 1, 0x26, {0xA1, 0xA2, 0xA3, 0xA4})), 0u);
  const std::uint32_t code = FailureCode(kThreadSerialTx, kErrComPort, EIO);  // 2,300,200,005
  EXPECT_EQ(WaitExit(kThreadSerialTx, 2000), code);
  const auto got = ReadUntil([&](const auto& m) { return m.code == code && m.length > 0; }, 2000);
  ASSERT_FALSE(got.empty());
  const auto& report = got.back();
  EXPECT_EQ(+report.code, code);
  EXPECT_EQ(report.command, 0);
  EXPECT_EQ(report.subcommand, 0);
  EXPECT_EQ(report.address, 0x26);  // the frame's destination
  EXPECT_EQ(DataOf(report), (Bytes{7, 1, 0xA1, 0xA2, 0xA3, 0xA4}));
}

TEST_F(Failures, SerialReceivePortFailureEndsTheThread) {
  // The first read waits for the line; the frame ends it, and the read after it fails.
  faulty_.FailNth(Op::ReadSerial, 2, EIO);
  OpenLink();
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {1, 2, 3})));
  const std::uint32_t code = FailureCode(kThreadSerialRx, kErrComPort, EIO);  // 2,400,200,005
  EXPECT_EQ(WaitExit(kThreadSerialRx, 2000), code);
  const auto got = ReadUntil([&](const auto& m) { return m.code == code; }, 1000);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(IsExitReport(got.back(), code));
}

TEST_F(Failures, HangingUpTheLineEndsTheReceiveThread) {
  OpenLink();
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {1, 2, 3})));
  ASSERT_TRUE(Read(2000).has_value());
  peer_.HangUp();
  fds_closed_by_test_ = 1;
  const std::uint32_t code = FailureCode(kThreadSerialRx, kErrComPort, EIO);
  EXPECT_EQ(WaitExit(kThreadSerialRx, 2000), code);
  EXPECT_EQ(ExitCode(kThreadSerialTx), kStillActive);
  // With the line gone the next frame cannot go out either.
  ASSERT_EQ(Write(Message(7, 1, 0x26, {})), 0u);
  EXPECT_EQ(WaitExit(kThreadSerialTx, 2000), FailureCode(kThreadSerialTx, kErrComPort, EIO));
}

TEST_F(Failures, FrameEventFailureEndsTheReceiveThread) {
  std::atomic<EventHandle> frame_event{nullptr};
  faulty_.FailWhen(
      Op::SetEvent,
      [&](const FaultyPlatform::Call& c) {
        return c.event != nullptr && c.event == frame_event.load();
      },
      EINVAL, 1);
  OpenLink();
  frame_event = core_->event_for_test(0);
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {1, 2, 3})));
  const std::uint32_t code = FailureCode(kThreadSerialRx, kErrUnknown, EINVAL);
  EXPECT_EQ(WaitExit(kThreadSerialRx, 2000), code);
  // The frame was not routed: only reports reach the host.
  const auto got = ReadUntil([](const auto&) { return false; }, 300);
  ASSERT_FALSE(got.empty());
  for (const auto& m : got) EXPECT_TRUE(IsExitReport(m, code));
}

TEST_F(Failures, MainReceiveGivesUpOnAHostThatDoesNotRead) {
  // Queue 2 holds 1 × (51 + 4) = 55 bytes: two 15-byte messages (19 with their length word,
  // one byte always free) fit, the third waits four times 250 ms and is given up.
  OpenLink(1);
  for (std::uint8_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {0x50, n, 1, 2, 3, 4, 5, 6})));
  }
  const auto start = Clock::now();
  const std::uint32_t code = FailureCode(kThreadMainRx, kErrQueueWrite, kQueueTimeout);
  EXPECT_EQ(WaitExit(kThreadMainRx, 3000), code);  // 2,201,100,258
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

  const auto got = ReadUntil([&](const auto& m) { return m.code == code && m.length > 0; }, 3000);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].subcommand, 0);
  EXPECT_EQ(got[1].subcommand, 1);
  const auto& report = got.back();
  ASSERT_EQ(+report.code, code);
  EXPECT_EQ(report.command, 0x50);
  EXPECT_EQ(report.subcommand, 2);  // the third frame, back in host form
  EXPECT_EQ(report.address, 0x1C);
  EXPECT_EQ(DataOf(report), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(Failures, MainTransmitGivesUpOnAFullSerialQueue) {
  // The serial transmit thread's first port write hangs until the test lets it fail, so
  // queue 4 fills behind it while its reader still runs.
  std::atomic<bool> release{false};
  faulty_.FailWhen(
      Op::WriteSerial,
      [&](const FaultyPlatform::Call&) {
        WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
        return true;
      },
      EIO, 1);
  OpenLink();
  // Queue 4 holds 64 × (58 + 4) = 3968 bytes; a record of 8 data bytes takes 24 + 4 and needs
  // one more free: 141 fit. Message 0 is in the port write, 1 to 141 wait in queue 4, 142
  // fails.
  constexpr int kFailing = 142;
  auto message = [](int i) {
    return Message(0x70, static_cast<std::uint8_t>(i), 0x26,
                   {static_cast<std::uint8_t>(i >> 8), 1, 2, 3, 4, 5});
  };
  // Alone, so that the port write that fails carries message 0 and nothing else.
  ASSERT_EQ(Write(message(0)), 0u);
  ASSERT_TRUE(WaitFor([&] { return faulty_.Calls(Op::WriteSerial) == 1; }));
  const std::uint32_t code = FailureCode(kThreadMainTx, kErrQueueWrite, kQueueTimeout);
  for (int i = 1; i <= kFailing + 20; ++i) {
    const std::uint32_t status = Write(message(i), 300);
    if (status == kQueueTimeout || status == code) break;
    ASSERT_EQ(status, 0u);
  }
  EXPECT_EQ(WaitExit(kThreadMainTx, 3000), code);  // 2,101,100,258
  // Nothing would carry another message: a write is refused with the ended thread's code,
  // whatever its length, and queues nothing.
  EXPECT_EQ(Write(message(0)), code);
  EXPECT_EQ(Write(Message(0x70, 0, 0x26, Bytes(20, 0xEE))), code);
  release = true;
  ASSERT_EQ(WaitExit(kThreadSerialTx, 3000), FailureCode(kThreadSerialTx, kErrComPort, EIO));

  // The port failure is forwarded with the first message's frame.
  const std::uint32_t port_code = FailureCode(kThreadSerialTx, kErrComPort, EIO);
  auto is_port_report = [&](const zrccc_host_comms_object& m) {
    return m.code == port_code && m.address == 0x26 && m.length == 8 && m.data[1] == 0;
  };
  auto is_full_report = [&](const zrccc_host_comms_object& m) {
    return m.code == code && m.length > 0;
  };
  bool port_seen = false;
  bool full_seen = false;
  const auto got = ReadUntil(
      [&](const auto& m) {
        port_seen = port_seen || is_port_report(m);
        full_seen = full_seen || is_full_report(m);
        return port_seen && full_seen;
      },
      3000);
  EXPECT_TRUE(port_seen);
  const auto report = std::find_if(got.begin(), got.end(), is_full_report);
  ASSERT_NE(report, got.end());
  EXPECT_EQ(report->command, 0x70);
  EXPECT_EQ(report->subcommand, static_cast<std::uint8_t>(kFailing));
  EXPECT_EQ(report->address, 0x26);
  EXPECT_EQ(DataOf(*report), (Bytes{kFailing >> 8, 1, 2, 3, 4, 5}));
}

// A message is refused at the write, with the exit code of the first ended thread on its road,
// once nothing would carry it to the wire: one frame needs the main and the serial transmit
// threads, a multipacket message the multipacket transmit thread too. Threads off its road do
// not matter.
struct RoadCase {
  std::uint32_t ended;
  bool one_frame_refused;
  bool multipacket_refused;
};

class EndedRoad : public Failures, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(EndedRoad, WriteIsRefusedOnlyWhenItsRoadIsBroken) {
  const RoadCase c = GetParam();
  FailStopPoll(c.ended, EINVAL);
  const std::uint32_t code = FailureCode(c.ended, kErrUnknown, EINVAL);
  ASSERT_EQ(WaitExit(c.ended, 2000), code);
  const auto one_frame = Message(7, 1, 0x26, {1, 2, 3, 4, 5, 6});       // 8 bytes on the bus
  const auto multipacket = Message(7, 1, 0x26, {1, 2, 3, 4, 5, 6, 7});  // 9: a transfer
  EXPECT_EQ(Write(one_frame, 0), c.one_frame_refused ? code : 0u);
  EXPECT_EQ(Write(multipacket, 0), c.multipacket_refused ? code : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, EndedRoad,
    ::testing::Values(RoadCase{kThreadMainTx, true, true}, RoadCase{kThreadMainRx, false, false},
                      RoadCase{kThreadSerialTx, true, true},
                      RoadCase{kThreadSerialRx, false, false}, RoadCase{kThreadTpTx, false, true},
                      RoadCase{kThreadTpRx, false, false}),
    [](const auto& info) { return "Thread" + std::to_string(info.param.ended); });

// What any host does to recover: a report of an ended thread (any kind but 0) or a failed read
// means the link no longer works as a whole; close it and open it again.
class Recovery : public Failures {
 protected:
  /// Reads as a host would until a report or a read says the link stopped working; the
  /// messages read before, or nothing when that did not happen in time.
  std::optional<std::vector<zrccc_host_comms_object>> ReadUntilTheLinkEnds(int timeout_ms) {
    std::vector<zrccc_host_comms_object> got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      zrccc_host_comms_object m{};
      const std::uint32_t rc = core_->ReadMessage(&m, 50);
      if (rc == kQueueTimeout) continue;
      if (rc != 0) return got;  // the watchdog has ended
      if (m.code / 1'000'000'000u != 0) return got;
      got.push_back(m);
    }
    return std::nullopt;
  }

  void Reopen() {
    ASSERT_EQ(core_->Close(), 0u);
    std::uint8_t own = 0xAA;
    std::uint8_t filter = 0;
    ASSERT_EQ(core_->Open(115200, 12, 64, &own, &filter), 0u);
  }
};

TEST_F(Recovery, AHostThatStoppedReadingReceivesAgainAfterReopening) {
  OpenLink(1);
  // The host reads nothing while frames arrive, until the main receive thread gives up on it.
  for (std::uint8_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {0x50, n, 1, 2, 3, 4, 5, 6})));
  }
  ASSERT_EQ(WaitExit(kThreadMainRx, 3000),
            FailureCode(kThreadMainRx, kErrQueueWrite, kQueueTimeout));
  const auto before = ReadUntilTheLinkEnds(5000);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 2u);  // what fitted before the thread gave up
  Reopen();
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {0x51, 9, 0xAB})));
  const auto after = Read(2000);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(+after->code, 0u);
  EXPECT_EQ(after->command, 0x51);
  EXPECT_EQ(after->subcommand, 9);
  EXPECT_EQ(DataOf(*after), (Bytes{0xAB}));
}

TEST_F(Recovery, ANodeThatNeverAnswersTransfersEndsSendingUntilReopened) {
  OpenLink();
  // Every transfer waits for a clear-to-send that never comes, so the transfers queue up
  // until the main transmit thread gives up; from then on writes are refused.
  const std::uint32_t code = FailureCode(kThreadMainTx, kErrQueueWrite, kQueueTimeout);
  const auto transfer = Message(0x70, 1, 0x26, Bytes(20, 0x5A));
  std::uint32_t status = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        status = Write(transfer, 100);
        return status != 0 && status != kQueueTimeout;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(status, code);
  EXPECT_EQ(Write(Message(0x70, 2, 0x26, {1})), code);  // a single frame too
  Reopen();
  ASSERT_EQ(Write(Message(0x70, 3, 0x26, {0xC3})), 0u);
  std::optional<tools::WireFrame> frame;
  ASSERT_TRUE(WaitFor([&] {
    frame = peer_.ReceiveFrame(100);
    return frame.has_value() && frame->frame.length == 3;
  }));
  EXPECT_EQ(frame->frame.id.pf, 0xEF);
  EXPECT_EQ(frame->frame.id.ps, 0x26);
  EXPECT_EQ(frame->frame.data[0], 0x70);
  EXPECT_EQ(frame->frame.data[1], 3);
  EXPECT_EQ(frame->frame.data[2], 0xC3);
}

TEST_F(Failures, WatchdogIsSilentWhileAllIsWell) {
  OpenLink();
  zrccc_host_comms_object m{};
  EXPECT_EQ(core_->ReadMessage(&m, 400), kQueueTimeout);
}

TEST_F(Failures, EndedWatchdogLeavesAFinalReportAndItsCode) {
  FailStopPoll(kThreadWatchdog, EINVAL);
  const std::uint32_t code = FailureCode(kThreadWatchdog, kErrUnknown, EINVAL);  // 2,000,100,022
  EXPECT_EQ(WaitExit(kThreadWatchdog, 2000), code);
  EXPECT_EQ(ExitCode(kThreadMainTx), kStillActive);  // it shares the stop event, not the fault
  zrccc_host_comms_object m{};
  EXPECT_EQ(core_->ReadMessage(&m, 100), code);
  // The final report waits in the host receive queue, where the host can no longer read; the
  // queue holds it in the library's form.
  HostMessage report{};
  std::uint32_t length = 0;
  ASSERT_EQ(core_->queue_for_test(kHostRxQueue)->Read(report.bytes(), sizeof report, &length, 0),
            0u);
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(report.header.code.get(), code);
  EXPECT_EQ(report.header.command, 0x00);
  EXPECT_EQ(report.header.subcommand, 0xFF);
  EXPECT_EQ(report.header.address, 0x00);
  EXPECT_EQ(report.header.length.get(), 0);
}

TEST_F(Failures, WatchdogEndsWhenTheHostNeverReads) {
  // An ended thread is reported every pass; queue 2 of 55 bytes takes three 9-byte reports.
  faulty_.FailNth(Op::ReadSerial, 1, EIO);
  OpenLink(1);
  const std::uint32_t code = FailureCode(kThreadWatchdog, kErrQueueWrite, kQueueTimeout);
  EXPECT_EQ(WaitExit(kThreadWatchdog, 4000), code);  // 2,001,100,258
  zrccc_host_comms_object m{};
  EXPECT_EQ(core_->ReadMessage(&m, 100), code);
}

}  // namespace
}  // namespace zrccc::testing
