// Open and close of the comms core, driven through the fault-injecting platform so that every
// failing step of Open can be provoked, and the core's own methods.
#include "comms_core/comms_core.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "platform/faulty_platform.h"
#include "platform/linux_platform.h"
#include "tests/support/pty_line_fixture.h"
#include "tests/support/thread_hold.h"
#include "tests/support/wait_for.h"

namespace zrccc {
namespace {

using Op = FaultyPlatform::Op;
using Call = FaultyPlatform::Call;

class CoreTest : public testing::PtyLineTest {
 protected:
  void CloseEverything() override {
    hold_.Release();
    faulty_.Clear();
    core_.Close();
  }

  std::uint32_t Open(std::uint8_t tx_count = 12, std::uint8_t rx_count = 12) {
    std::uint8_t own = 0x55, filter = 0x55;
    std::uint32_t rc = core_.Open(115200, tx_count, rx_count, &own, &filter);
    if (rc == 0) {
      EXPECT_EQ(own, 0);
      EXPECT_EQ(filter, 0xFF);
    }
    return rc;
  }

  /// Waits (bounded) until thread k of the open core has ended, and returns its exit code.
  std::uint32_t AwaitEnd(std::uint32_t k) {
    std::uint32_t code = kStillActive;
    testing::WaitFor([&] {
      EXPECT_EQ(linux_.GetThreadExitCode(core_.thread_for_test(k), &code), 0u);
      return code != kStillActive;
    });
    return code;
  }

  /// Makes the stop poll of thread k fail from now on, which ends it with error 1. An idle
  /// thread polls only when something wakes it: a record in the queue it waits on.
  void EndThread(std::uint32_t k) {
    ThreadHandle target = core_.thread_for_test(k);
    faulty_.FailWhen(
        Op::WaitEvent, [target](const Call& c) { return c.caller == target && c.timeout_ms == 0; },
        EIO);
    if (k == kThreadWatchdog) {
      CanRecord nothing{};  // a status record with code 0 is not forwarded
      ASSERT_EQ(core_.queue_for_test(kStatusQueue)->Write(nothing.bytes(), kCanRecordHeaderSize, 0),
                0u);
    } else if (k == kThreadMainTx) {
      zrccc_host_comms_object msg{};
      ASSERT_EQ(core_.WriteMessage(&msg, sizeof msg, 0), 0u);
    } else {
      ASSERT_EQ(linux_.SetEvent(core_.event_for_test(k)), 0u);
    }
    ASSERT_NE(AwaitEnd(k), kStillActive);
  }

  /// Parks the main transmit thread, still running, so that nothing drains the host
  /// transmit queue. It is woken to its stop poll by one message, which it sends.
  void HoldMainTransmit() {
    hold_.Arm(faulty_, core_.thread_for_test(kThreadMainTx));
    zrccc_host_comms_object msg{};
    ASSERT_EQ(core_.WriteMessage(&msg, sizeof msg, 0), 0u);
    ASSERT_TRUE(hold_.Held());
    // A thread that woke from its read's time-out parks before taking the message: take it
    // here, so that the queue starts empty whichever came first.
    MsgQueue& q1 = *core_.queue_for_test(kHostTxQueue);
    std::uint8_t buffer[kHostLongSize];
    std::uint32_t length = 0;
    while (q1.Read(buffer, sizeof buffer, &length, 0) == kQueueOk) {
    }
  }

  LinuxPlatform linux_{device()};
  FaultyPlatform faulty_{linux_};
  CommsCore core_{faulty_};
  testing::ThreadHold hold_;
};

// Matches the n-th call (counting from 1) that satisfies `match`.
std::function<bool(const Call&)> NthMatching(int n, std::function<bool(const Call&)> match) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [=](const Call& c) { return match(c) && ++*seen == n; };
}

bool FromHost(const Call& c) {
  return c.caller == nullptr;
}

struct OpenFailure {
  const char* name;
  std::function<void(FaultyPlatform&)> arm;
  std::uint32_t expected;
};

// Queue construction creates two events per queue; Open's own events follow.
constexpr int kQueueEvents = 16;

const OpenFailure kOpenFailures[] = {
    {"PortMissing", [](FaultyPlatform& f) { f.FailNth(Op::OpenSerial, 1, ENOENT); }, 200'002},
    {"SettingsUnreadable", [](FaultyPlatform& f) { f.FailNth(Op::GetSerialSettings, 1, EIO); },
     200'005},
    {"SettingsRefused", [](FaultyPlatform& f) { f.FailNth(Op::SetSerialSettings, 1, EINVAL); },
     200'022},
    {"TimeoutsRefused", [](FaultyPlatform& f) { f.FailNth(Op::SetSerialTimeouts, 1, EIO); },
     200'005},
    {"QueueEvents", [](FaultyPlatform& f) { f.FailWhen(Op::CreateEvent, FromHost, ENOMEM); },
     600'006},
    {"FrameEvent", [](FaultyPlatform& f) { f.FailNth(Op::CreateEvent, kQueueEvents + 1, ENOMEM); },
     700'012},
    {"LastStopEvent",
     [](FaultyPlatform& f) { f.FailNth(Op::CreateEvent, kQueueEvents + 8, EMFILE); }, 700'024},
    {"WorkerStartupEvent",
     [](FaultyPlatform& f) { f.FailNth(Op::CreateEvent, kQueueEvents + 9, ENOMEM); }, 800'012},
    {"WatchdogStartupEvent",
     [](FaultyPlatform& f) { f.FailNth(Op::CreateEvent, kQueueEvents + 10, ENOMEM); }, 800'000},
    {"ClosingEvent",
     [](FaultyPlatform& f) { f.FailNth(Op::CreateEvent, kQueueEvents + 11, ENOMEM); }, 700'012},
    {"CreateThread1", [](FaultyPlatform& f) { f.FailNth(Op::CreateThread, 1, EAGAIN); },
     100'900'011},
    {"CreateThread3", [](FaultyPlatform& f) { f.FailNth(Op::CreateThread, 3, EAGAIN); },
     300'900'011},
    {"CreateThread6", [](FaultyPlatform& f) { f.FailNth(Op::CreateThread, 6, EAGAIN); },
     600'900'011},
    {"CreateWatchdog", [](FaultyPlatform& f) { f.FailNth(Op::CreateThread, 7, EAGAIN); }, 900'011},
    {"StartWait2",
     [](FaultyPlatform& f) {
       f.FailWhen(Op::WaitEvent,
                  NthMatching(2, [](const Call& c) { return FromHost(c) && c.timeout_ms == 5000; }),
                  EINTR, 1);
     },
     200'900'004},
    {"StartWaitWatchdog",
     [](FaultyPlatform& f) {
       f.FailWhen(Op::WaitEvent,
                  NthMatching(7, [](const Call& c) { return FromHost(c) && c.timeout_ms == 5000; }),
                  EINTR, 1);
     },
     900'004},
    {"Priority", [](FaultyPlatform& f) { f.FailNth(Op::SetThreadTimeCritical, 1, EPERM); },
     300'900'001},
};

class OpenFailureTest : public CoreTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, ReturnsItsCodeHoldsNothingAndOpenWorksAgain) {
  GetParam().arm(faulty_);
  EXPECT_EQ(Open(), GetParam().expected);
  EXPECT_FALSE(core_.is_open());
  for (std::uint32_t k = 0; k < kThreadCount; ++k) EXPECT_EQ(core_.thread_for_test(k), nullptr);
  for (std::uint32_t e = 0; e < 8; ++e) EXPECT_EQ(core_.event_for_test(e), nullptr);
  EXPECT_EQ(core_.queue_for_test(0), nullptr);
  EXPECT_EQ(core_.port_for_test(), nullptr);
  EXPECT_EQ(core_.Close(), kCodeClosed);

  faulty_.Clear();
  EXPECT_EQ(Open(), 0u);
  EXPECT_EQ(core_.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, WorkerThatNeverConfirmsItsStartTimesOut) {
  // The first event a library thread sets is thread 1's start-up confirmation.
  faulty_.FailWhen(
      Op::SetEvent, [](const Call& c) { return c.caller != nullptr; }, EIO, 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(), 100'900'258u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  faulty_.Clear();
  EXPECT_EQ(Open(), 0u);
}

TEST_F(CoreTest, OpenTwiceKeepsTheFirstUsable) {
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(Open(), kCodeAlreadyOpen);
  EXPECT_EQ(core_.SetRxFilter(0x20), 0u);
  std::uint8_t filter = 0;
  EXPECT_EQ(core_.GetRxFilter(&filter), 0u);
  EXPECT_EQ(filter, 0x20);
  EXPECT_EQ(core_.Close(), 0u);
  EXPECT_EQ(core_.Close(), kCodeClosed);
  ASSERT_EQ(Open(), 0u);  // the filter is back to its default after a reopen
  EXPECT_EQ(core_.GetRxFilter(&filter), 0u);
  EXPECT_EQ(filter, 0xFF);
}

TEST_F(CoreTest, MethodsOfAClosedCoreReturnClosed) {
  std::uint8_t filter = 0;
  zrccc_host_comms_object msg{};
  const std::function<std::uint32_t()> calls[] = {
      [&] { return core_.Close(); },
      [&] { return core_.SetRxFilter(1); },
      [&] { return core_.GetRxFilter(&filter); },
      [&] { return core_.WriteMessage(&msg, sizeof msg, 0); },
      [&] { return core_.ReadMessage(&msg, 0); },
      [&] { return core_.FlushQueues(0xFF); },
      [&] { return core_.CleanComms(); },
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& call : calls) EXPECT_EQ(call(), kCodeClosed);
    ASSERT_EQ(Open(), 0u);
    ASSERT_EQ(core_.Close(), 0u);
  }
}

// Queue 1 holds its record count × 55 bytes; a 51-byte message takes 55 of them and one byte
// must stay free. With the transmit thread ended nothing drains it.
struct TxCapacity {
  std::uint8_t count;
  int messages_that_fit;
};
class TxQueueCapacityTest : public CoreTest, public ::testing::WithParamInterface<TxCapacity> {};

TEST_P(TxQueueCapacityTest, CountBelowTwelveBecomesTwelve) {
  ASSERT_EQ(Open(GetParam().count), 0u);
  HoldMainTransmit();
  zrccc_host_comms_object msg{};
  msg.length = kHostShortData;
  for (int i = 0; i < GetParam().messages_that_fit; ++i) {
    ASSERT_EQ(core_.WriteMessage(&msg, sizeof msg, 0), 0u) << "message " << i;
  }
  EXPECT_EQ(core_.WriteMessage(&msg, sizeof msg, 0), kQueueTimeout);
}

INSTANTIATE_TEST_SUITE_P(Counts, TxQueueCapacityTest,
                         ::testing::Values(TxCapacity{5, 11}, TxCapacity{12, 11},
                                           TxCapacity{20, 19}));

TEST_F(CoreTest, WriteChecksSizeAndLengthBeforeQueueing) {
  ASSERT_EQ(Open(), 0u);
  HoldMainTransmit();
  MsgQueue& q1 = *core_.queue_for_test(kHostTxQueue);

  zrccc_host_comms_object_long msg{};
  msg.command = 7;
  struct Case {
    std::uint64_t size;
    std::uint16_t length;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {50, 3, kQueueTooLarge},  {0, 0, kQueueTooLarge},     {52, 3, kQueueTooLarge},
      {51, 43, kQueueTooLarge}, {521, 511, kQueueTooLarge}, {51, 42, kQueueOk},
      {51, 3, kQueueOk},        {521, 510, kQueueOk},
  };
  for (const Case& c : cases) {
    msg.length = c.length;
    std::uint32_t before = q1.Count();
    EXPECT_EQ(core_.WriteMessage(&msg, c.size, 0), c.expected) << c.size << "/" << c.length;
    EXPECT_EQ(q1.Count(), before + (c.expected == kQueueOk ? 1u : 0u));
  }
  EXPECT_EQ(core_.WriteMessage(nullptr, 51, 0), kQueueTooLarge);

  // The queued records are 9 + length bytes of the message, its length little-endian in
  // bytes 7 and 8 whatever the host's byte order.
  LongHostMessage queued{};
  std::uint32_t length = 0;
  const std::uint32_t expected_sizes[] = {51, 12, 519};
  for (std::uint32_t size : expected_sizes) {
    ASSERT_EQ(q1.Read(queued.bytes(), sizeof queued, &length, 0), kQueueOk);
    EXPECT_EQ(length, size);
    EXPECT_EQ(queued.header.command, 7);
    EXPECT_EQ(queued.wire_size(), size);
  }
}

TEST_F(CoreTest, ReadTimesOutWhenNothingArrived) {
  ASSERT_EQ(Open(), 0u);
  zrccc_host_comms_object msg{};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core_.ReadMessage(&msg, 50), kQueueTimeout);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST_F(CoreTest, ReadReturnsTheWatchdogsCodeOnceItHasEnded) {
  ASSERT_EQ(Open(), 0u);
  EndThread(kThreadWatchdog);
  zrccc_host_comms_object msg{};
  // The watchdog's stop poll failed: error 1 with the OS error.
  EXPECT_EQ(core_.ReadMessage(&msg, 0), FailureCode(kThreadWatchdog, kErrUnknown, EIO));
  faulty_.FailWhen(Op::GetThreadExitCode, FromHost, EINVAL);
  EXPECT_EQ(core_.ReadMessage(&msg, 0), 100'000u);
}

TEST_F(CoreTest, FlushEmptiesTheNamedQueuesAndReportsAClosedOne) {
  ASSERT_EQ(Open(), 0u);
  HoldMainTransmit();
  zrccc_host_comms_object msg{};
  ASSERT_EQ(core_.WriteMessage(&msg, sizeof msg, 0), 0u);
  EXPECT_EQ(core_.FlushQueues(0x20), 0u);  // names no queue
  EXPECT_EQ(core_.queue_for_test(kHostTxQueue)->Count(), 1u);
  EXPECT_EQ(core_.FlushQueues(0x02), 0u);
  EXPECT_EQ(core_.queue_for_test(kHostTxQueue)->Count(), 0u);
  ASSERT_EQ(core_.WriteMessage(&msg, sizeof msg, 0), 0u);
  EXPECT_EQ(core_.CleanComms(), 0u);
  EXPECT_EQ(core_.queue_for_test(kHostTxQueue)->Count(), 0u);

  core_.queue_for_test(kTpTxControlQueue)->Close();
  EXPECT_EQ(core_.FlushQueues(0x08), 0u);
  EXPECT_EQ(core_.FlushQueues(0x40), kQueueClosed);
  EXPECT_EQ(core_.CleanComms(), kQueueClosed);
}

TEST_F(CoreTest, CloseTerminatesAThreadItCannotAskToStop) {
  ASSERT_EQ(Open(), 0u);
  EventHandle stop4 = core_.event_for_test(4);
  faulty_.FailWhen(
      Op::SetEvent, [stop4](const Call& c) { return c.event == stop4; }, EIO);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core_.Close(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  for (std::uint32_t k = 0; k < kThreadCount; ++k) EXPECT_EQ(core_.thread_for_test(k), nullptr);
}

TEST_F(CoreTest, FailedOpenStopsTheThreadsItStartedWithoutWaitingThemOut) {
  // Without the watchdog nothing else asks thread 1 to stop.
  faulty_.FailNth(Op::CreateThread, 7, EAGAIN);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(), 900'011u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(CoreTest, OpenCloseCyclesLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCycles = 100;
#else
  constexpr int kCycles = 1000;
#endif
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(Open(), 0u) << "cycle " << i;
    ASSERT_EQ(core_.Close(), 0u) << "cycle " << i;
  }
  // The fixture's teardown counts descriptors and threads.
}

}  // namespace
}  // namespace zrccc
