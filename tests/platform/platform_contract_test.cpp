// The platform contract, tested against the default platform of the system the tests are
// built for (LinuxPlatform or Win32Platform): every test here holds for both. What only one
// system has is in linux_platform_test.cpp and win32_platform_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/platform_fixture.h"
#include "tests/platform/test_system.h"
#include "tests/support/emulation.h"
#include "tests/support/wait_for.h"

namespace zrccc {
namespace {

using testing::CurrentThreadUsage;
using testing::kErrors;
using testing::LeakCheckedTest;
using testing::MsSince;
using testing::Task;
using testing::TestLine;
using testing::ThreadUsage;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTerminatedCode = 4000000000u;

/// Fails unless the calling thread stayed blocked since `before`: it used next to no processor
/// time and, where the system counts them, woke only a few times.
/// Under an emulator the thread's context switches include the emulator's own: a count above
/// the limit there is not the platform's doing, and is returned (else -1) for the test to
/// report as a skip once its other checks have run.
long ExpectQuietSince(const ThreadUsage& before, const char* what) {
  constexpr long kMaxWakeups = 10;
  const ThreadUsage after = CurrentThreadUsage();
  EXPECT_LT(after.cpu_us - before.cpu_us, 50'000) << what << " used the processor";
  if (before.switches < 0) return -1;
  const long wakeups = after.switches - before.switches;
  if (wakeups >= kMaxWakeups && !testing::Emulator().empty()) return wakeups;
  EXPECT_LT(wakeups, kMaxWakeups) << what << " woke";
  return -1;
}

// ---- events ------------------------------------------------------------------------------

class EventTest : public LeakCheckedTest {};

struct EventCase {
  const char* name;
  bool manual_reset;
  bool initially_set;
  const char* actions;  // 'S' set, 'R' reset, applied in order before the waits
  std::uint32_t first_wait;
  std::uint32_t second_wait;
};

TEST_F(EventTest, Event_StateAfterSetResetAndWaits) {
  const EventCase cases[] = {
      {"auto, created set: one wait takes it", false, true, "", kWaitSignalled, kWaitTimeout},
      {"auto, set: one wait takes it", false, false, "S", kWaitSignalled, kWaitTimeout},
      {"auto, two sets are one", false, false, "SS", kWaitSignalled, kWaitTimeout},
      {"auto, set then reset", false, false, "SR", kWaitTimeout, kWaitTimeout},
      {"auto, never set", false, false, "", kWaitTimeout, kWaitTimeout},
      {"manual, created set: stays set", true, true, "", kWaitSignalled, kWaitSignalled},
      {"manual, set: stays set", true, false, "S", kWaitSignalled, kWaitSignalled},
      {"manual, set then reset", true, false, "SR", kWaitTimeout, kWaitTimeout},
      {"manual, reset then set", true, true, "RS", kWaitSignalled, kWaitSignalled},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventHandle e = nullptr;
    ASSERT_EQ(platform_.CreateEvent(c.manual_reset, c.initially_set, &e), 0u);
    ASSERT_NE(e, nullptr);
    for (const char* a = c.actions; *a != '\0'; ++a) {
      ASSERT_EQ(*a == 'S' ? platform_.SetEvent(e) : platform_.ResetEvent(e), 0u);
    }
    EXPECT_EQ(platform_.WaitEvent(e, 0).status, c.first_wait);
    EXPECT_EQ(platform_.WaitEvent(e, 0).status, c.second_wait);
    platform_.CloseEvent(e);
  }
}

TEST_F(EventTest, Event_TimeOutNeverEndsEarly) {
  EventHandle e = nullptr;
  ASSERT_EQ(platform_.CreateEvent(false, false, &e), 0u);
  for (std::uint32_t ms : {1u, 20u, 120u}) {
    auto start = Clock::now();
    WaitResult r = platform_.WaitEvent(e, ms);
    std::int64_t took = MsSince(start);
    EXPECT_EQ(r.status, kWaitTimeout);
    EXPECT_GE(took, static_cast<std::int64_t>(ms));
    EXPECT_LT(took, static_cast<std::int64_t>(ms) + 2000);
  }
  platform_.CloseEvent(e);
}

TEST_F(EventTest, Event_NullHandleFailsWithEinval) {
  WaitResult r = platform_.WaitEvent(nullptr, 10);
  EXPECT_EQ(r.status, kWaitFailed);
  EXPECT_EQ(r.error, kErrors.invalid);
  EXPECT_EQ(platform_.SetEvent(nullptr), kErrors.invalid);
  const WaitResult thread = platform_.WaitThread(nullptr, 10);
  EXPECT_EQ(thread.status, kWaitFailed);
  EXPECT_EQ(thread.error, kErrors.invalid);
}

// A zero time-out only looks: thousands of zero waits take far less than one timer tick
// each, which a wait that slept would cost.
TEST_F(EventTest, Event_ZeroWaitsReturnAtOnce) {
  EventHandle e = nullptr;
  ASSERT_EQ(platform_.CreateEvent(true, false, &e), 0u);
  Task idle{[] { return 0u; }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &idle, &t), 0u);
  ASSERT_EQ(platform_.WaitThread(t, 5000).status, kWaitSignalled);
  const WaitTarget targets[] = {{e, nullptr}};
  // A zero wait that sleeps takes at least a timer tick (a millisecond or more) every time;
  // one that only looks is at most now and then slowed by a busy machine. So the typical
  // round is what tells them apart, not the total.
  constexpr std::size_t kRounds = 2000;
  std::vector<Clock::duration> rounds(kRounds);
  for (Clock::duration& took : rounds) {
    const auto start = Clock::now();
    ASSERT_EQ(platform_.WaitEvent(e, 0).status, kWaitTimeout);
    ASSERT_EQ(platform_.WaitAny(targets, 0).status, kWaitTimeout);
    took = Clock::now() - start;
  }
  std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
  EXPECT_LT(rounds[kRounds / 2], std::chrono::microseconds(500)) << "a zero wait slept";
  platform_.CloseThread(t);
  platform_.CloseEvent(e);
}

// WaitAny takes the lowest signalled target and consumes only that one; a thread counts as
// signalled once ended; a set made while it waits ends the wait; time-outs hold.
TEST_F(EventTest, WaitAny_TakesTheLowestSignalledTarget) {
  EventHandle a = nullptr, b = nullptr, manual = nullptr;
  ASSERT_EQ(platform_.CreateEvent(false, false, &a), 0u);
  ASSERT_EQ(platform_.CreateEvent(false, false, &b), 0u);
  ASSERT_EQ(platform_.CreateEvent(true, false, &manual), 0u);
  const WaitTarget ab[] = {{a, nullptr}, {b, nullptr}};

  platform_.SetEvent(a);
  platform_.SetEvent(b);
  WaitResult r = platform_.WaitAny(ab, 0);
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 0u);
  r = platform_.WaitAny(ab, 0);  // `a` was consumed, `b` was not
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(platform_.WaitAny(ab, 0).status, kWaitTimeout);

  const WaitTarget with_manual[] = {{a, nullptr}, {manual, nullptr}};
  platform_.SetEvent(manual);
  for (int i = 0; i < 2; ++i) {
    r = platform_.WaitAny(with_manual, 0);
    EXPECT_EQ(r.index, 1u) << "a manual-reset event stays set";
  }

  // A set from another thread ends a wait that has started.
  Task setter{[&] {
    platform_.Sleep(30);
    platform_.SetEvent(b);
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &setter, &t), 0u);
  auto start = Clock::now();
  r = platform_.WaitAny(ab, 10'000);
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_LT(MsSince(start), 5000);

  // The setter has ended (or will): as a target it is signalled for good.
  const WaitTarget thread_and_a[] = {{a, nullptr}, {nullptr, t}};
  r = platform_.WaitAny(thread_and_a, 10'000);
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(platform_.WaitAny(thread_and_a, 0).index, 1u);
  platform_.CloseThread(t);

  start = Clock::now();
  EXPECT_EQ(platform_.WaitAny(ab, 60).status, kWaitTimeout);
  EXPECT_GE(MsSince(start), 60);

  const WaitTarget bad[] = {{a, nullptr}, {nullptr, nullptr}};
  r = platform_.WaitAny(bad, 0);
  EXPECT_EQ(r.status, kWaitFailed);
  EXPECT_EQ(r.error, kErrors.invalid);
  EXPECT_EQ(platform_.WaitAny({}, 0).error, kErrors.invalid);
  platform_.CloseEvent(a);
  platform_.CloseEvent(b);
  platform_.CloseEvent(manual);
}

// Three threads wait on one event; each set of an auto-reset event must release exactly one
// of them, a set of a manual-reset event all of them.
struct Waiter {
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  std::uint32_t status = 0;
  Task task;
  ThreadHandle thread = nullptr;
};

class EventWaitersTest : public LeakCheckedTest {
 protected:
  void StartWaiters(EventHandle e) {
    for (Waiter& w : waiters_) {
      w.task.body = [this, &w, e] {
        w.waiting = true;
        w.status = platform_.WaitEvent(e, 20000).status;
        w.done = true;
        return 0u;
      };
      ASSERT_EQ(platform_.CreateThread(&Task::Run, &w.task, &w.thread), 0u);
    }
    ASSERT_TRUE(WaitFor([&] {
      for (Waiter& w : waiters_) {
        if (!w.waiting) return false;
      }
      return true;
    }));
  }
  int Done() {
    int n = 0;
    for (Waiter& w : waiters_) n += w.done ? 1 : 0;
    return n;
  }
  void TearDown() override {
    for (Waiter& w : waiters_) {
      if (w.thread != nullptr) {
        platform_.TerminateThread(w.thread, kTerminatedCode);
        platform_.CloseThread(w.thread);
      }
    }
    LeakCheckedTest::TearDown();
  }
  std::array<Waiter, 3> waiters_;
};

TEST_F(EventWaitersTest, Event_AutoResetSetReleasesOneWaiter) {
  EventHandle e = nullptr;
  ASSERT_EQ(platform_.CreateEvent(false, false, &e), 0u);
  StartWaiters(e);
  for (int released = 1; released <= 3; ++released) {
    ASSERT_EQ(platform_.SetEvent(e), 0u);
    ASSERT_TRUE(WaitFor([&] { return Done() >= released; }));
    // The others stay blocked.
    for (Waiter& w : waiters_) {
      if (!w.done) {
        EXPECT_EQ(platform_.WaitThread(w.thread, 100).status, kWaitTimeout);
      }
    }
    EXPECT_EQ(Done(), released);
  }
  for (Waiter& w : waiters_) EXPECT_EQ(w.status, kWaitSignalled);
  EXPECT_EQ(platform_.WaitEvent(e, 0).status, kWaitTimeout) << "the event must have reset itself";
  for (Waiter& w : waiters_) {
    platform_.CloseThread(w.thread);
    w.thread = nullptr;
  }
  platform_.CloseEvent(e);
}

TEST_F(EventWaitersTest, Event_ManualResetSetReleasesAllWaiters) {
  EventHandle e = nullptr;
  ASSERT_EQ(platform_.CreateEvent(true, false, &e), 0u);
  StartWaiters(e);
  ASSERT_EQ(platform_.SetEvent(e), 0u);
  for (Waiter& w : waiters_) {
    EXPECT_EQ(platform_.WaitThread(w.thread, 5000).status, kWaitSignalled);
    EXPECT_EQ(w.status, kWaitSignalled);
    platform_.CloseThread(w.thread);
    w.thread = nullptr;
  }
  platform_.CloseEvent(e);
}

// ---- threads and locks -------------------------------------------------------------------

class ThreadTest : public LeakCheckedTest {};

TEST_F(ThreadTest, Thread_ExitCodeIsStillActiveUntilTheRoutineReturns) {
  EventHandle go = nullptr;
  ASSERT_EQ(platform_.CreateEvent(true, false, &go), 0u);
  std::atomic<ThreadHandle> seen_self{nullptr};
  Task task{[&] {
    seen_self = platform_.CurrentThread();
    platform_.WaitEvent(go, 20000);
    return 42u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &task, &t), 0u);
  std::uint32_t code = 0;
  ASSERT_EQ(platform_.GetThreadExitCode(t, &code), 0u);
  EXPECT_EQ(code, kStillActive);
  EXPECT_EQ(platform_.WaitThread(t, 50).status, kWaitTimeout);
  ASSERT_EQ(platform_.SetEvent(go), 0u);
  EXPECT_EQ(platform_.WaitThread(t, 5000).status, kWaitSignalled);
  ASSERT_EQ(platform_.GetThreadExitCode(t, &code), 0u);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(seen_self.load(), t);
  EXPECT_EQ(platform_.CurrentThread(), nullptr)
      << "the test's own thread was not made by the platform";
  platform_.CloseThread(t);
  platform_.CloseEvent(go);
}

TEST_F(ThreadTest, Lock_ExcludesConcurrentUpdates) {
  LockHandle lock = nullptr;
  ASSERT_EQ(platform_.CreateLock(&lock), 0u);
  constexpr int kRounds = 20000;
  std::uint64_t counter = 0;  // deliberately not atomic: only the lock protects it
  Task task{[&] {
    for (int i = 0; i < kRounds; ++i) {
      LockGuard guard(platform_, lock);
      ++counter;
    }
    return 0u;
  }};
  ThreadHandle a = nullptr;
  ThreadHandle b = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &task, &a), 0u);
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &task, &b), 0u);
  platform_.CloseThread(a);
  platform_.CloseThread(b);
  EXPECT_EQ(counter, 2u * kRounds);
  platform_.DeleteLock(lock);
}

TEST_F(ThreadTest, Sleep_LastsAtLeastItsTime) {
  auto start = Clock::now();
  EXPECT_EQ(platform_.Sleep(60), 0u);
  EXPECT_GE(MsSince(start), 60);
  std::int64_t in_thread = -1;
  Task task{[&] {
    auto s = Clock::now();
    OsError e = platform_.Sleep(60);
    in_thread = MsSince(s);
    return e;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &task, &t), 0u);
  platform_.CloseThread(t);
  EXPECT_GE(in_thread, 60);
}

// The clock every time-out is measured on: it never goes back, and a sleep or a wait that
// timed out took at least its time by it, on any thread.
TEST_F(ThreadTest, Now_NeverGoesBackAndMeasuresTheTimeOuts) {
  using std::chrono::milliseconds;
  MonotonicTime last = platform_.Now();
  for (int i = 0; i < 10'000; ++i) {
    const MonotonicTime now = platform_.Now();
    ASSERT_GE(now, last);
    last = now;
  }
  const MonotonicTime before_sleep = platform_.Now();
  EXPECT_EQ(platform_.Sleep(30), 0u);
  EXPECT_GE(platform_.Now() - before_sleep, milliseconds(30));

  EventHandle e = nullptr;
  ASSERT_EQ(platform_.CreateEvent(false, false, &e), 0u);
  MonotonicTime in_thread{-1};
  Task task{[&] {
    const MonotonicTime start = platform_.Now();
    const std::uint32_t status = platform_.WaitEvent(e, 40).status;
    in_thread = platform_.Now() - start;
    return status;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &task, &t), 0u);
  ASSERT_EQ(platform_.WaitThread(t, 10'000).status, kWaitSignalled);
  std::uint32_t code = 0;
  EXPECT_EQ(platform_.GetThreadExitCode(t, &code), 0u);
  EXPECT_EQ(code, kWaitTimeout);
  platform_.CloseThread(t);
  EXPECT_GE(in_thread, milliseconds(40));
  platform_.CloseEvent(e);
}

// ---- termination -------------------------------------------------------------------------

// A thread blocked in a platform call must be released at once by TerminateThread, keep the
// exit code it was given, and find every later call failing too.
class TerminateTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    // The line is the test's own equipment: made before the count and dropped after it.
    line_ = testing::MakeTestLine();
    LeakCheckedTest::SetUp();
    ASSERT_EQ(line_->problem(), "");
    ASSERT_EQ(platform_.CreateEvent(true, false, &never_), 0u);
    ASSERT_EQ(platform_.OpenSerial(line_->port_name().c_str(), &port_), 0u);
  }
  void TearDown() override {
    if (helper_ != nullptr) {
      platform_.SetEvent(never_);
      platform_.CloseThread(helper_);
    }
    platform_.CloseSerial(port_);
    platform_.CloseEvent(never_);
    LeakCheckedTest::TearDown();
    line_.reset();
  }

  void ExpectTerminationReleases(const std::function<OsError()>& blocking_call) {
    std::atomic<bool> entered{false};
    OsError blocked_result = 0;
    OsError later_result = 0;
    Task task{[&] {
      entered = true;
      blocked_result = blocking_call();
      later_result = platform_.Sleep(60000);
      return 7u;
    }};
    ThreadHandle t = nullptr;
    ASSERT_EQ(platform_.CreateThread(&Task::Run, &task, &t), 0u);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    EXPECT_EQ(platform_.WaitThread(t, 150).status, kWaitTimeout) << "the call did not block";

    auto start = Clock::now();
    ASSERT_EQ(platform_.TerminateThread(t, kTerminatedCode), 0u);
    EXPECT_EQ(platform_.WaitThread(t, 5000).status, kWaitSignalled);
    EXPECT_LT(MsSince(start), 1000);
    std::uint32_t code = 0;
    EXPECT_EQ(platform_.GetThreadExitCode(t, &code), 0u);
    EXPECT_EQ(code, kTerminatedCode) << "the routine's own result must not replace it";
    platform_.CloseThread(t);
    EXPECT_EQ(blocked_result, kErrors.cancelled);
    EXPECT_EQ(later_result, kErrors.cancelled);
  }

  std::unique_ptr<TestLine> line_;
  EventHandle never_ = nullptr;
  PortHandle port_ = nullptr;
  ThreadHandle helper_ = nullptr;
};

TEST_F(TerminateTest, Terminate_ReleasesWaitEvent) {
  ExpectTerminationReleases([&] { return platform_.WaitEvent(never_, kInfiniteWait).error; });
}

TEST_F(TerminateTest, Terminate_ReleasesWaitAny) {
  ExpectTerminationReleases([&] {
    const WaitTarget targets[] = {{never_, nullptr}};
    return platform_.WaitAny(targets, kInfiniteWait).error;
  });
}

TEST_F(TerminateTest, Terminate_ReleasesIdleReadWithAWakeEvent) {
  ASSERT_EQ(platform_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 0}), 0u);
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  ExpectTerminationReleases(
      [&] { return platform_.ReadSerial(port_, buffer, sizeof buffer, &got, never_); });
  EXPECT_EQ(got, 0u);
}

TEST_F(TerminateTest, Terminate_ReleasesSleep) {
  ExpectTerminationReleases([&] { return platform_.Sleep(60000); });
}

TEST_F(TerminateTest, Terminate_ReleasesWaitThread) {
  Task helper{[&] {
    platform_.WaitEvent(never_, kInfiniteWait);
    return 0u;
  }};
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &helper, &helper_), 0u);
  ExpectTerminationReleases([&] { return platform_.WaitThread(helper_, 60000).error; });
}

TEST_F(TerminateTest, Terminate_ReleasesWriteToAPortNobodyReads) {
  std::vector<std::uint8_t> data(1 << 20, 0x55);
  std::uint32_t written = 0;
  ExpectTerminationReleases([&] {
    return platform_.WriteSerial(port_, data.data(), static_cast<std::uint32_t>(data.size()),
                                 &written);
  });
  EXPECT_LT(written, data.size());
}

TEST_F(TerminateTest, Terminate_ReleasesReadThatWaitsForever) {
  ASSERT_EQ(platform_.SetSerialTimeouts(port_, SerialTimeouts{}), 0u);  // no time-outs at all
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  ExpectTerminationReleases(
      [&] { return platform_.ReadSerial(port_, buffer, sizeof buffer, &got, nullptr); });
  EXPECT_EQ(got, 0u);
}

// ---- serial device -----------------------------------------------------------------------

class SerialTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    // The line is the test's own equipment: made before the count and dropped after it.
    line_ = testing::MakeTestLine();
    LeakCheckedTest::SetUp();
    ASSERT_EQ(line_->problem(), "");
  }
  void TearDown() override {
    if (port_ != nullptr) {
      EXPECT_EQ(platform_.CloseSerial(port_), 0u);
    }
    LeakCheckedTest::TearDown();
    line_.reset();
  }
  void OpenConfigured(std::uint32_t baud = 115200) {
    testing::OpenConfigured(platform_, line_->port_name().c_str(), &port_, baud);
  }

  std::unique_ptr<TestLine> line_;
  PortHandle port_ = nullptr;
};

TEST_F(SerialTest, Serial_SecondOpenOfTheSameDeviceIsRefused) {
  ASSERT_EQ(platform_.OpenSerial(line_->port_name().c_str(), &port_), 0u);
  PortHandle second = nullptr;
  EXPECT_EQ(platform_.OpenSerial(line_->port_name().c_str(), &second), kErrors.busy);
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(platform_.CloseSerial(port_), 0u);
  port_ = nullptr;
  ASSERT_EQ(platform_.OpenSerial(line_->port_name().c_str(), &second), 0u)
      << "closing must free the device";
  EXPECT_EQ(platform_.CloseSerial(second), 0u);
}

TEST_F(SerialTest, Serial_SettingsAreAppliedAndReadBack) {
  struct Case {
    std::uint32_t baud;
    std::uint8_t byte_size;
    std::uint8_t parity;
    std::uint8_t stop_bits;
    OsError expected;
  };
  const Case cases[] = {
      {50, 8, 0, 0, 0},
      {9600, 8, 0, 0, 0},
      {115200, 8, 0, 0, 0},
      {921600, 8, 0, 0, 0},
      {4000000, 8, 0, 0, 0},
      {19200, 8, 0, 2, 0},
      // A pseudo-terminal carries only 8 bits without parity: a format the device does not
      // take is refused as a whole rather than applied in part.
      {19200, 7, 0, 0, kErrors.invalid},
      {19200, 8, 1, 0, kErrors.invalid},
      {19200, 7, 2, 2, kErrors.invalid},
      {12345, 8, 0, 0, kErrors.invalid},
      {0, 8, 0, 0, kErrors.invalid},
      {4000001, 8, 0, 0, kErrors.invalid},
      {9600, 9, 0, 0, kErrors.invalid},
      {9600, 8, 3, 0, kErrors.invalid},
      {9600, 8, 0, 1, kErrors.invalid},
  };
  // qemu-user translates a terminal's line rate only up to 460800 Bd (its termios tables end
  // there), so under emulation the valid rates above it cannot be set on the pseudo-terminal.
  constexpr std::uint32_t kHighestEmulatedRate = 460'800;
  const std::string emulator = testing::Emulator();
  int not_run = 0;
  ASSERT_EQ(platform_.OpenSerial(line_->port_name().c_str(), &port_), 0u);
  for (const Case& c : cases) {
    if (!emulator.empty() && c.expected == 0 && c.baud > kHighestEmulatedRate) {
      ++not_run;
      continue;
    }
    SCOPED_TRACE(::testing::Message() << c.baud << " " << int{c.byte_size} << " parity "
                                      << int{c.parity} << " stop " << int{c.stop_bits});
    SerialSettings before;
    ASSERT_EQ(platform_.GetSerialSettings(port_, &before), 0u);
    SerialSettings s = before;
    s.baud_rate = c.baud;
    s.byte_size = c.byte_size;
    s.parity = c.parity;
    s.stop_bits = c.stop_bits;
    s.dtr_enable = true;  // a pty has no DTR line; that is not an error
    EXPECT_EQ(platform_.SetSerialSettings(port_, s), c.expected);
    SerialSettings after;
    ASSERT_EQ(platform_.GetSerialSettings(port_, &after), 0u);
    const SerialSettings& expected =
        c.expected == 0 ? s : before;  // a refused change changes nothing
    EXPECT_EQ(after.baud_rate, expected.baud_rate);
    EXPECT_EQ(after.byte_size, expected.byte_size);
    EXPECT_EQ(after.parity, expected.parity);
    EXPECT_EQ(after.stop_bits, expected.stop_bits);
    EXPECT_EQ(after.dtr_enable, expected.dtr_enable);
  }
  if (not_run > 0) {
    GTEST_SKIP() << not_run << " valid rates above " << kHighestEmulatedRate
                 << " Bd not set: " << emulator
                 << " cannot set a pseudo-terminal's line rate above that";
  }
}

TEST_F(SerialTest, Serial_IdleReadReturnsNothingWithoutSpinning) {
  OpenConfigured();
  constexpr int kReads = 20;
  const std::int64_t cpu_before = CurrentThreadUsage().cpu_us;
  auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    std::uint8_t byte = 0;
    std::uint32_t got = 99;
    ASSERT_EQ(platform_.ReadSerial(port_, &byte, 1, &got, nullptr), 0u);
    ASSERT_EQ(got, 0u);
  }
  std::int64_t took = MsSince(start);
  EXPECT_LT(CurrentThreadUsage().cpu_us - cpu_before, 100'000) << "the idle reads spun";
  EXPECT_GE(took, kReads * static_cast<std::int64_t>(testing::kIdleReadWaitMsOfPlatform))
      << "an idle read must wait a little";
  EXPECT_LT(took, 2000);
}

// With a wake event an idle read waits for a byte or the event, however long: it neither
// returns early nor spins, bytes end it at once, and the event ends it without being reset.
TEST_F(SerialTest, Serial_IdleReadWithAWakeEventWaitsForByteOrEvent) {
  OpenConfigured();
  EventHandle wake = nullptr;
  ASSERT_EQ(platform_.CreateEvent(true, false, &wake), 0u);
  std::uint8_t buffer[64];
  std::uint32_t got = 99;
  std::atomic<int> phase{0};
  Task peer{[&] {
    platform_.Sleep(200);  // long past the plain idle read's wait
    phase = 1;
    line_->WriteOther("abc", 3);
    platform_.Sleep(200);
    phase = 2;
    platform_.SetEvent(wake);
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &peer, &t), 0u);
  const ThreadUsage before = CurrentThreadUsage();
  ASSERT_EQ(platform_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
  EXPECT_EQ(phase.load(), 1) << "returned before the bytes came";
  const long uncounted_wakeups = ExpectQuietSince(before, "the idle read");
  ASSERT_GE(got, 1u);
  std::string text(reinterpret_cast<char*>(buffer), got);
  while (text.size() < 3) {
    ASSERT_EQ(platform_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
    text.append(reinterpret_cast<char*>(buffer), got);
  }
  EXPECT_EQ(text, "abc");
  ASSERT_EQ(platform_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
  EXPECT_EQ(phase.load(), 2);
  EXPECT_EQ(got, 0u);
  // The event is still set, so the next idle read returns at once.
  const auto start = Clock::now();
  ASSERT_EQ(platform_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(MsSince(start), static_cast<std::int64_t>(testing::kIdleReadWaitMsOfPlatform));
  EXPECT_EQ(platform_.WaitEvent(wake, 0).status, kWaitSignalled);
  platform_.CloseThread(t);
  platform_.CloseEvent(wake);
  if (uncounted_wakeups >= 0) {
    GTEST_SKIP() << "wake-ups of the idle read not checked (" << uncounted_wakeups
                 << " context switches): under " << testing::Emulator()
                 << " the thread's voluntary context switches are the emulator's too";
  }
}

// A read never resets its wake event, an auto-reset one included, and a read that a wake
// ended loses no byte: what arrives afterwards is handed out by the next read.
TEST_F(SerialTest, Serial_WokenReadKeepsItsEventAndLosesNoByte) {
  OpenConfigured();
  for (const bool manual_reset : {true, false}) {
    SCOPED_TRACE(manual_reset ? "manual reset" : "auto reset");
    EventHandle wake = nullptr;
    ASSERT_EQ(platform_.CreateEvent(manual_reset, true, &wake), 0u);
    std::uint8_t buffer[16];
    std::uint32_t got = 99;
    ASSERT_EQ(platform_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(platform_.WaitEvent(wake, 0).status, kWaitSignalled) << "the read reset it";
    const std::uint8_t data[] = {0x5A, 0x00, 0xA5};
    ASSERT_TRUE(line_->WriteOther(data, sizeof data));
    std::string text;
    const auto start = Clock::now();
    while (text.size() < sizeof data && MsSince(start) < 5000) {
      ASSERT_EQ(platform_.ReadSerial(port_, buffer, sizeof buffer, &got, nullptr), 0u);
      text.append(reinterpret_cast<const char*>(buffer), got);
    }
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(data), sizeof data));
    platform_.CloseEvent(wake);
  }
}

// All 256 byte values, both ways, one byte per read as the library reads; the line starts
// out cooked so that only the platform's settings can make it pass bytes unchanged.
TEST_F(SerialTest, Serial_EveryByteValueRoundTrips) {
  ASSERT_TRUE(line_->MakeCooked());
  OpenConfigured();

  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);

  ASSERT_TRUE(line_->WriteOther(all.data(), all.size()));
  std::vector<std::uint8_t> received;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (received.size() < all.size() && Clock::now() < deadline) {
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    ASSERT_EQ(platform_.ReadSerial(port_, &byte, 1, &got, nullptr), 0u);
    ASSERT_LE(got, 1u);
    if (got == 1) received.push_back(byte);
  }
  EXPECT_EQ(received, all);

  std::uint32_t written = 0;
  ASSERT_EQ(platform_.WriteSerial(port_, all.data(), 256, &written), 0u);
  EXPECT_EQ(written, 256u);
  std::vector<std::uint8_t> echoed(256);
  ASSERT_EQ(line_->ReadOtherExactly(echoed.data(), echoed.size(), 5000), echoed.size());
  EXPECT_EQ(echoed, all);
  std::uint8_t extra = 0;
  EXPECT_EQ(line_->ReadOther(&extra, 1, 50), 0) << "no echo or added bytes";
}

TEST_F(SerialTest, Serial_ReadHandsOutBufferedBytesUpToLength) {
  OpenConfigured();
  const std::uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(line_->WriteOther(data, sizeof data));
  std::uint8_t out[8] = {};
  std::uint32_t got = 0;
  ASSERT_TRUE(
      WaitFor([&] { return platform_.ReadSerial(port_, out, 3, &got, nullptr) == 0 && got > 0; }));
  ASSERT_EQ(got, 3u);
  std::uint32_t more = 0;
  ASSERT_EQ(platform_.ReadSerial(port_, out + 3, 8 - 3, &more, nullptr), 0u);
  ASSERT_EQ(got + more, 7u);
  EXPECT_EQ(0, std::memcmp(out, data, sizeof data));
}

TEST_F(SerialTest, Serial_ReadTotalTimeOutEndsAPartialRead) {
  OpenConfigured();
  ASSERT_EQ(platform_.SetSerialTimeouts(port_, SerialTimeouts{0, 0, 150, 0, 0}), 0u);
  std::uint8_t out[16];
  std::uint32_t got = 99;
  auto start = Clock::now();
  ASSERT_EQ(platform_.ReadSerial(port_, out, sizeof out, &got, nullptr), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(MsSince(start), 150);

  const std::uint8_t data[] = {0xA1, 0xB2, 0xC3};
  ASSERT_TRUE(line_->WriteOther(data, sizeof data));
  ASSERT_EQ(platform_.ReadSerial(port_, out, sizeof out, &got, nullptr), 0u);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(0, std::memcmp(out, data, sizeof data));
}

// Interval 0xFFFFFFFF with a total time-out: wait for the first bytes, return with them.
// The largest total (0xFFFFFFFF x length + 0xFFFFFFFF) must not overflow the deadline.
TEST_F(SerialTest, Serial_ReadWithLargestTotalTimeOutReturnsWhatArrived) {
  OpenConfigured();
  ASSERT_EQ(platform_.SetSerialTimeouts(
                port_, SerialTimeouts{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}),
            0u);
  const std::uint8_t data[] = {0x10, 0x20};
  ASSERT_TRUE(line_->WriteOther(data, sizeof data));
  std::uint8_t out[16];
  std::uint32_t got = 0;
  auto start = Clock::now();
  ASSERT_EQ(platform_.ReadSerial(port_, out, sizeof out, &got, nullptr), 0u);
  EXPECT_LT(MsSince(start), 2000);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(0, std::memcmp(out, data, sizeof data));
}

TEST_F(SerialTest, Serial_WriteTotalTimeOutReportsWhatWentOut) {
  OpenConfigured();
  ASSERT_EQ(platform_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 150}), 0u);
  std::vector<std::uint8_t> data(1 << 20, 0x7E);
  std::uint32_t written = 0;
  auto start = Clock::now();
  EXPECT_EQ(
      platform_.WriteSerial(port_, data.data(), static_cast<std::uint32_t>(data.size()), &written),
      kErrors.timed_out);
  EXPECT_GE(MsSince(start), 150);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
}

// Once the other end hangs up, reads fail with the platform's hang-up error and hand out
// nothing. The line may take a moment to carry the hang-up (under wine it crosses a bridge),
// so reads before it show nothing at all.
TEST_F(SerialTest, Serial_HangUpIsAReadError) {
  OpenConfigured();
  line_->HangUp();
  closed_by_test_ = 1;  // the line's end
  const auto start = Clock::now();
  OsError e = 0;
  while (e == 0 && MsSince(start) < 5000) {
    std::uint8_t byte = 0;
    std::uint32_t got = 99;
    e = platform_.ReadSerial(port_, &byte, 1, &got, nullptr);
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(e, kErrors.hang_up);
}

TEST_F(SerialTest, Serial_NullArgumentsAreRefused) {
  OpenConfigured();
  std::uint8_t byte = 0;
  std::uint32_t n = 0;
  EXPECT_EQ(platform_.ReadSerial(nullptr, &byte, 1, &n, nullptr), kErrors.invalid);
  EXPECT_EQ(platform_.ReadSerial(port_, nullptr, 1, &n, nullptr), kErrors.invalid);
  EXPECT_EQ(platform_.WriteSerial(port_, nullptr, 1, &n), kErrors.invalid);
  PortHandle other = reinterpret_cast<PortHandle>(&byte);
  EXPECT_EQ(platform_.OpenSerial(nullptr, &other), kErrors.invalid);
  EXPECT_EQ(other, nullptr);
}

// ---- error texts -------------------------------------------------------------------------

class ErrorTextTest : public LeakCheckedTest {};

TEST_F(ErrorTextTest, ErrorText_IsCutToFitAndTerminated) {
  char full[256];
  ASSERT_TRUE(platform_.ErrorText(kErrors.not_found, full, sizeof full));
  ASSERT_GT(std::strlen(full), 4u);
  char out[8];
  std::memset(out, 'x', sizeof out);
  ASSERT_TRUE(platform_.ErrorText(kErrors.not_found, out, 5));
  EXPECT_EQ(std::string(out), std::string(full, 4));
  EXPECT_EQ(out[5], 'x') << "nothing written past the capacity";
  EXPECT_FALSE(platform_.ErrorText(kErrors.not_found, out, 0));
}

// Every error the contract names has a text of its own.
TEST_F(ErrorTextTest, ErrorText_EveryContractErrorHasAText) {
  const OsError errors[] = {kErrors.invalid,   kErrors.cancelled, kErrors.busy,
                            kErrors.not_found, kErrors.timed_out, kErrors.hang_up};
  std::vector<std::string> texts;
  for (OsError e : errors) {
    char out[256];
    ASSERT_TRUE(platform_.ErrorText(e, out, sizeof out)) << e;
    EXPECT_GT(std::strlen(out), 0u) << e;
    EXPECT_EQ(std::strchr(out, '\n'), nullptr) << "one line: " << out;
    for (const std::string& t : texts) EXPECT_NE(t, out);
    texts.emplace_back(out);
  }
}

}  // namespace
}  // namespace zrccc
