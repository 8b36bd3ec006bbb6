#include "platform/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform_fixture.h"
#include "tools/pty/pty_pair.h"

namespace zrccc {
namespace {

using testing::LeakCheckedTest;
using testing::MsSince;
using testing::Task;
using tools::PtyPair;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTerminatedCode = 4000000000u;

template <typename Pred>
bool WaitUntil(Pred pred, int timeout_ms = 5000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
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
    ASSERT_EQ(linux_.CreateEvent(c.manual_reset, c.initially_set, &e), 0u);
    ASSERT_NE(e, nullptr);
    for (const char* a = c.actions; *a != '\0'; ++a) {
      ASSERT_EQ(*a == 'S' ? linux_.SetEvent(e) : linux_.ResetEvent(e), 0u);
    }
    EXPECT_EQ(linux_.WaitEvent(e, 0).status, c.first_wait);
    EXPECT_EQ(linux_.WaitEvent(e, 0).status, c.second_wait);
    linux_.CloseEvent(e);
  }
}

TEST_F(EventTest, Event_TimeOutNeverEndsEarly) {
  EventHandle e = nullptr;
  ASSERT_EQ(linux_.CreateEvent(false, false, &e), 0u);
  for (std::uint32_t ms : {1u, 20u, 120u}) {
    auto start = Clock::now();
    WaitResult r = linux_.WaitEvent(e, ms);
    std::int64_t took = MsSince(start);
    EXPECT_EQ(r.status, kWaitTimeout);
    EXPECT_GE(took, static_cast<std::int64_t>(ms));
    EXPECT_LT(took, static_cast<std::int64_t>(ms) + 2000);
  }
  linux_.CloseEvent(e);
}

TEST_F(EventTest, Event_NullHandleFailsWithEinval) {
  WaitResult r = linux_.WaitEvent(nullptr, 10);
  EXPECT_EQ(r.status, kWaitFailed);
  EXPECT_EQ(r.error, static_cast<OsError>(EINVAL));
  EXPECT_EQ(linux_.LastError(), static_cast<OsError>(EINVAL));
  EXPECT_EQ(linux_.SetEvent(nullptr), static_cast<OsError>(EINVAL));
  EXPECT_EQ(linux_.WaitThread(nullptr, 10).status, kWaitFailed);
}

/// Voluntary context switches of the calling thread so far.
long VoluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A zero time-out only looks: it must never go to sleep in the kernel, where even a deadline
// already past waits for a timer. The thread's voluntary context switches tell.
TEST_F(EventTest, Event_ZeroWaitsNeverSleep) {
  EventHandle e = nullptr;
  ASSERT_EQ(linux_.CreateEvent(true, false, &e), 0u);
  Task idle{[] { return 0u; }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &idle, &t), 0u);
  const WaitTarget targets[] = {{e, nullptr}};
  const long before = VoluntarySwitches();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(linux_.WaitEvent(e, 0).status, kWaitTimeout);
    ASSERT_EQ(linux_.WaitAny(targets, 0).status, kWaitTimeout);
  }
  // A stray preemption of the test process is not the wait's doing; 4000 sleeps would be.
  EXPECT_LT(VoluntarySwitches() - before, 20);
  linux_.CloseThread(t);
  linux_.CloseEvent(e);
}

// WaitAny takes the lowest signalled target and consumes only that one; a thread counts as
// signalled once ended; a set made while it waits ends the wait; time-outs hold.
TEST_F(EventTest, WaitAny_TakesTheLowestSignalledTarget) {
  EventHandle a = nullptr, b = nullptr, manual = nullptr;
  ASSERT_EQ(linux_.CreateEvent(false, false, &a), 0u);
  ASSERT_EQ(linux_.CreateEvent(false, false, &b), 0u);
  ASSERT_EQ(linux_.CreateEvent(true, false, &manual), 0u);
  const WaitTarget ab[] = {{a, nullptr}, {b, nullptr}};

  linux_.SetEvent(a);
  linux_.SetEvent(b);
  WaitResult r = linux_.WaitAny(ab, 0);
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 0u);
  r = linux_.WaitAny(ab, 0);  // `a` was consumed, `b` was not
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(linux_.WaitAny(ab, 0).status, kWaitTimeout);

  const WaitTarget with_manual[] = {{a, nullptr}, {manual, nullptr}};
  linux_.SetEvent(manual);
  for (int i = 0; i < 2; ++i) {
    r = linux_.WaitAny(with_manual, 0);
    EXPECT_EQ(r.index, 1u) << "a manual-reset event stays set";
  }

  // A set from another thread ends a wait that has started.
  Task setter{[&] {
    linux_.Sleep(30);
    linux_.SetEvent(b);
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &setter, &t), 0u);
  auto start = Clock::now();
  r = linux_.WaitAny(ab, 10'000);
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_LT(MsSince(start), 5000);

  // The setter has ended (or will): as a target it is signalled for good.
  const WaitTarget thread_and_a[] = {{a, nullptr}, {nullptr, t}};
  r = linux_.WaitAny(thread_and_a, 10'000);
  EXPECT_EQ(r.status, kWaitSignalled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(linux_.WaitAny(thread_and_a, 0).index, 1u);
  linux_.CloseThread(t);

  start = Clock::now();
  EXPECT_EQ(linux_.WaitAny(ab, 60).status, kWaitTimeout);
  EXPECT_GE(MsSince(start), 60);

  const WaitTarget bad[] = {{a, nullptr}, {nullptr, nullptr}};
  r = linux_.WaitAny(bad, 0);
  EXPECT_EQ(r.status, kWaitFailed);
  EXPECT_EQ(r.error, static_cast<OsError>(EINVAL));
  EXPECT_EQ(linux_.WaitAny({}, 0).error, static_cast<OsError>(EINVAL));
  linux_.CloseEvent(a);
  linux_.CloseEvent(b);
  linux_.CloseEvent(manual);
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
        w.status = linux_.WaitEvent(e, 20000).status;
        w.done = true;
        return 0u;
      };
      ASSERT_EQ(linux_.CreateThread(&Task::Run, &w.task, &w.thread), 0u);
    }
    ASSERT_TRUE(WaitUntil([&] {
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
        linux_.TerminateThread(w.thread, kTerminatedCode);
        linux_.CloseThread(w.thread);
      }
    }
    LeakCheckedTest::TearDown();
  }
  std::array<Waiter, 3> waiters_;
};

TEST_F(EventWaitersTest, Event_AutoResetSetReleasesOneWaiter) {
  EventHandle e = nullptr;
  ASSERT_EQ(linux_.CreateEvent(false, false, &e), 0u);
  StartWaiters(e);
  for (int released = 1; released <= 3; ++released) {
    ASSERT_EQ(linux_.SetEvent(e), 0u);
    ASSERT_TRUE(WaitUntil([&] { return Done() >= released; }));
    // The others stay blocked.
    for (Waiter& w : waiters_) {
      if (!w.done) {
        EXPECT_EQ(linux_.WaitThread(w.thread, 100).status, kWaitTimeout);
      }
    }
    EXPECT_EQ(Done(), released);
  }
  for (Waiter& w : waiters_) EXPECT_EQ(w.status, kWaitSignalled);
  EXPECT_EQ(linux_.WaitEvent(e, 0).status, kWaitTimeout) << "the event must have reset itself";
  for (Waiter& w : waiters_) {
    linux_.CloseThread(w.thread);
    w.thread = nullptr;
  }
  linux_.CloseEvent(e);
}

TEST_F(EventWaitersTest, Event_ManualResetSetReleasesAllWaiters) {
  EventHandle e = nullptr;
  ASSERT_EQ(linux_.CreateEvent(true, false, &e), 0u);
  StartWaiters(e);
  ASSERT_EQ(linux_.SetEvent(e), 0u);
  for (Waiter& w : waiters_) {
    EXPECT_EQ(linux_.WaitThread(w.thread, 5000).status, kWaitSignalled);
    EXPECT_EQ(w.status, kWaitSignalled);
    linux_.CloseThread(w.thread);
    w.thread = nullptr;
  }
  linux_.CloseEvent(e);
}

// ---- threads and locks -------------------------------------------------------------------

class ThreadTest : public LeakCheckedTest {};

TEST_F(ThreadTest, Thread_ExitCodeIsStillActiveUntilTheRoutineReturns) {
  EventHandle go = nullptr;
  ASSERT_EQ(linux_.CreateEvent(true, false, &go), 0u);
  std::atomic<ThreadHandle> seen_self{nullptr};
  Task task{[&] {
    seen_self = linux_.CurrentThread();
    linux_.WaitEvent(go, 20000);
    return 42u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &task, &t), 0u);
  std::uint32_t code = 0;
  ASSERT_EQ(linux_.GetThreadExitCode(t, &code), 0u);
  EXPECT_EQ(code, kStillActive);
  EXPECT_EQ(linux_.WaitThread(t, 50).status, kWaitTimeout);
  ASSERT_EQ(linux_.SetEvent(go), 0u);
  EXPECT_EQ(linux_.WaitThread(t, 5000).status, kWaitSignalled);
  ASSERT_EQ(linux_.GetThreadExitCode(t, &code), 0u);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(seen_self.load(), t);
  EXPECT_EQ(linux_.CurrentThread(), nullptr)
      << "the test's own thread was not made by the platform";
  linux_.CloseThread(t);
  linux_.CloseEvent(go);
}

// The default leaves the thread at normal priority; kRealTime makes it SCHED_FIFO where the
// process may, and succeeds without the right, leaving it as it was.
TEST_F(ThreadTest, Thread_TimeCriticalFollowsThePlatformsChoice) {
  for (const auto mode :
       {LinuxPlatform::TimeCritical::kNormalPriority, LinuxPlatform::TimeCritical::kRealTime}) {
    const bool real_time = mode == LinuxPlatform::TimeCritical::kRealTime;
    SCOPED_TRACE(real_time ? "real time" : "normal");
    LinuxPlatform platform(mode);
    EventHandle go = nullptr;
    ASSERT_EQ(platform.CreateEvent(true, false, &go), 0u);
    int policy = -1;
    Task task{[&] {
      platform.WaitEvent(go, 20000);
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
      return 0u;
    }};
    ThreadHandle t = nullptr;
    ASSERT_EQ(platform.CreateThread(&Task::Run, &task, &t), 0u);
    EXPECT_EQ(platform.SetThreadTimeCritical(t), 0u);
    EXPECT_EQ(platform.SetThreadTimeCritical(nullptr), static_cast<OsError>(EINVAL));
    platform.SetEvent(go);
    platform.CloseThread(t);
    platform.CloseEvent(go);
    sched_param probe{};
    probe.sched_priority = kTimeCriticalFifoPriority;
    const bool may_real_time = sched_setscheduler(0, SCHED_FIFO, &probe) == 0;
    if (may_real_time) {
      probe.sched_priority = 0;
      sched_setscheduler(0, SCHED_OTHER, &probe);
    }
    EXPECT_EQ(policy, real_time && may_real_time ? SCHED_FIFO : SCHED_OTHER);
  }
}

TEST_F(ThreadTest, Lock_ExcludesConcurrentUpdates) {
  LockHandle lock = nullptr;
  ASSERT_EQ(linux_.CreateLock(&lock), 0u);
  constexpr int kRounds = 20000;
  std::uint64_t counter = 0;  // deliberately not atomic: only the lock protects it
  Task task{[&] {
    for (int i = 0; i < kRounds; ++i) {
      LockGuard guard(linux_, lock);
      ++counter;
    }
    return 0u;
  }};
  ThreadHandle a = nullptr;
  ThreadHandle b = nullptr;
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &task, &a), 0u);
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &task, &b), 0u);
  linux_.CloseThread(a);
  linux_.CloseThread(b);
  EXPECT_EQ(counter, 2u * kRounds);
  linux_.DeleteLock(lock);
}

TEST_F(ThreadTest, Sleep_LastsAtLeastItsTime) {
  auto start = Clock::now();
  EXPECT_EQ(linux_.Sleep(60), 0u);
  EXPECT_GE(MsSince(start), 60);
  std::int64_t in_thread = -1;
  Task task{[&] {
    auto s = Clock::now();
    OsError e = linux_.Sleep(60);
    in_thread = MsSince(s);
    return e;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &task, &t), 0u);
  linux_.CloseThread(t);
  EXPECT_GE(in_thread, 60);
}

// ---- termination -------------------------------------------------------------------------

// A thread blocked in a platform call must be released at once by TerminateThread, keep the
// exit code it was given, and find every later call failing too.
class TerminateTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    pty_.emplace();
    ASSERT_TRUE(pty_->ok()) << std::strerror(pty_->error());
    ASSERT_EQ(linux_.CreateEvent(true, false, &never_), 0u);
    ASSERT_EQ(linux_.OpenSerial(pty_->slave_path().c_str(), &port_), 0u);
  }
  void TearDown() override {
    if (helper_ != nullptr) {
      linux_.SetEvent(never_);
      linux_.CloseThread(helper_);
    }
    linux_.CloseSerial(port_);
    linux_.CloseEvent(never_);
    pty_.reset();
    LeakCheckedTest::TearDown();
  }

  void ExpectTerminationReleases(const std::function<OsError()>& blocking_call) {
    std::atomic<bool> entered{false};
    OsError blocked_result = 0;
    OsError later_result = 0;
    Task task{[&] {
      entered = true;
      blocked_result = blocking_call();
      later_result = linux_.Sleep(60000);
      return 7u;
    }};
    ThreadHandle t = nullptr;
    ASSERT_EQ(linux_.CreateThread(&Task::Run, &task, &t), 0u);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    EXPECT_EQ(linux_.WaitThread(t, 150).status, kWaitTimeout) << "the call did not block";

    auto start = Clock::now();
    ASSERT_EQ(linux_.TerminateThread(t, kTerminatedCode), 0u);
    EXPECT_EQ(linux_.WaitThread(t, 5000).status, kWaitSignalled);
    EXPECT_LT(MsSince(start), 1000);
    std::uint32_t code = 0;
    EXPECT_EQ(linux_.GetThreadExitCode(t, &code), 0u);
    EXPECT_EQ(code, kTerminatedCode) << "the routine's own result must not replace it";
    linux_.CloseThread(t);
    EXPECT_EQ(blocked_result, static_cast<OsError>(ECANCELED));
    EXPECT_EQ(later_result, static_cast<OsError>(ECANCELED));
  }

  std::optional<PtyPair> pty_;
  EventHandle never_ = nullptr;
  PortHandle port_ = nullptr;
  ThreadHandle helper_ = nullptr;
};

TEST_F(TerminateTest, Terminate_ReleasesWaitEvent) {
  ExpectTerminationReleases([&] { return linux_.WaitEvent(never_, kInfiniteWait).error; });
}

TEST_F(TerminateTest, Terminate_ReleasesWaitAny) {
  ExpectTerminationReleases([&] {
    const WaitTarget targets[] = {{never_, nullptr}};
    return linux_.WaitAny(targets, kInfiniteWait).error;
  });
}

TEST_F(TerminateTest, Terminate_ReleasesIdleReadWithAWakeEvent) {
  ASSERT_EQ(linux_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 0}), 0u);
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  ExpectTerminationReleases(
      [&] { return linux_.ReadSerial(port_, buffer, sizeof buffer, &got, never_); });
  EXPECT_EQ(got, 0u);
}

TEST_F(TerminateTest, Terminate_ReleasesSleep) {
  ExpectTerminationReleases([&] { return linux_.Sleep(60000); });
}

TEST_F(TerminateTest, Terminate_ReleasesWaitThread) {
  Task helper{[&] {
    linux_.WaitEvent(never_, kInfiniteWait);
    return 0u;
  }};
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &helper, &helper_), 0u);
  ExpectTerminationReleases([&] { return linux_.WaitThread(helper_, 60000).error; });
}

TEST_F(TerminateTest, Terminate_ReleasesWriteToAPortNobodyReads) {
  std::vector<std::uint8_t> data(1 << 20, 0x55);
  std::uint32_t written = 0;
  ExpectTerminationReleases([&] {
    return linux_.WriteSerial(port_, data.data(), static_cast<std::uint32_t>(data.size()),
                              &written);
  });
  EXPECT_LT(written, data.size());
}

TEST_F(TerminateTest, Terminate_ReleasesReadThatWaitsForever) {
  ASSERT_EQ(linux_.SetSerialTimeouts(port_, SerialTimeouts{}), 0u);  // no time-outs at all
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  ExpectTerminationReleases(
      [&] { return linux_.ReadSerial(port_, buffer, sizeof buffer, &got, nullptr); });
  EXPECT_EQ(got, 0u);
}

// ---- serial device -----------------------------------------------------------------------

class SerialTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    pty_.emplace();
    ASSERT_TRUE(pty_->ok()) << std::strerror(pty_->error());
  }
  void TearDown() override {
    if (port_ != nullptr) {
      EXPECT_EQ(linux_.CloseSerial(port_), 0u);
    }
    ::unsetenv("ZRCCC_COM1");
    ::unsetenv("ZRCCC_COM2");
    pty_.reset();
    LeakCheckedTest::TearDown();
  }
  // Opens the slave as the library does and applies 8N1 at `baud` and the read mode.
  void OpenConfigured(std::uint32_t baud = 115200) {
    ASSERT_EQ(linux_.OpenSerial(pty_->slave_path().c_str(), &port_), 0u);
    SerialSettings s;
    ASSERT_EQ(linux_.GetSerialSettings(port_, &s), 0u);
    s.baud_rate = baud;
    s.byte_size = 8;
    s.parity = 0;
    s.stop_bits = 0;
    s.dtr_enable = true;
    ASSERT_EQ(linux_.SetSerialSettings(port_, s), 0u);
    ASSERT_EQ(linux_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 0}), 0u);
  }

  std::optional<PtyPair> pty_;
  PortHandle port_ = nullptr;
};

TEST_F(SerialTest, Serial_PortNamesMapToDevices) {
  struct Case {
    const char* name;
    const char* com1;  // value of ZRCCC_COM1, nullptr: the pty's slave
    const char* com2;
    OsError expected;
  };
  const std::string slave = pty_->slave_path();
  const Case cases[] = {
      {"COM1:", nullptr, "", 0},
      {"COM1:", "/nonexistent/tty", "", ENOENT},
      {"COM1", nullptr, "", 0},
      {"COM2:", "/nonexistent/tty", nullptr, 0},
      {slave.c_str(), "/nonexistent/tty", "", 0},
      {"/nonexistent/tty", "", "", ENOENT},
      {"LPT1:", nullptr, nullptr, ENOENT},
      {"COM0:", nullptr, nullptr, ENOENT},
      {"COM1:x", nullptr, nullptr, ENOENT},
      {"", nullptr, nullptr, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("ZRCCC_COM1", c.com1 != nullptr ? c.com1 : slave.c_str(), 1);
    ::setenv("ZRCCC_COM2", c.com2 != nullptr ? c.com2 : slave.c_str(), 1);
    PortHandle port = reinterpret_cast<PortHandle>(&port_);  // must be overwritten
    OsError e = linux_.OpenSerial(c.name, &port);
    EXPECT_EQ(e, c.expected);
    if (e == 0) {
      ASSERT_NE(port, nullptr);
      EXPECT_EQ(linux_.CloseSerial(port), 0u);
    } else {
      EXPECT_EQ(port, nullptr);
      EXPECT_EQ(linux_.LastError(), c.expected);
    }
  }
}

TEST_F(SerialTest, Serial_SecondOpenOfTheSameDeviceIsRefused) {
  ASSERT_EQ(linux_.OpenSerial(pty_->slave_path().c_str(), &port_), 0u);
  PortHandle second = nullptr;
  EXPECT_EQ(linux_.OpenSerial(pty_->slave_path().c_str(), &second), static_cast<OsError>(EBUSY));
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(linux_.CloseSerial(port_), 0u);
  port_ = nullptr;
  ASSERT_EQ(linux_.OpenSerial(pty_->slave_path().c_str(), &second), 0u)
      << "closing must free the device";
  EXPECT_EQ(linux_.CloseSerial(second), 0u);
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
      {19200, 7, 0, 0, EINVAL},
      {19200, 8, 1, 0, EINVAL},
      {19200, 7, 2, 2, EINVAL},
      {12345, 8, 0, 0, EINVAL},
      {0, 8, 0, 0, EINVAL},
      {4000001, 8, 0, 0, EINVAL},
      {9600, 9, 0, 0, EINVAL},
      {9600, 8, 3, 0, EINVAL},
      {9600, 8, 0, 1, EINVAL},
  };
  ASSERT_EQ(linux_.OpenSerial(pty_->slave_path().c_str(), &port_), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " " << int{c.byte_size} << " parity "
                                      << int{c.parity} << " stop " << int{c.stop_bits});
    SerialSettings before;
    ASSERT_EQ(linux_.GetSerialSettings(port_, &before), 0u);
    SerialSettings s = before;
    s.baud_rate = c.baud;
    s.byte_size = c.byte_size;
    s.parity = c.parity;
    s.stop_bits = c.stop_bits;
    s.dtr_enable = true;  // a pty has no DTR line; that is not an error
    EXPECT_EQ(linux_.SetSerialSettings(port_, s), c.expected);
    SerialSettings after;
    ASSERT_EQ(linux_.GetSerialSettings(port_, &after), 0u);
    const SerialSettings& expected =
        c.expected == 0 ? s : before;  // a refused change changes nothing
    EXPECT_EQ(after.baud_rate, expected.baud_rate);
    EXPECT_EQ(after.byte_size, expected.byte_size);
    EXPECT_EQ(after.parity, expected.parity);
    EXPECT_EQ(after.stop_bits, expected.stop_bits);
    EXPECT_EQ(after.dtr_enable, expected.dtr_enable);
  }
}

TEST_F(SerialTest, Serial_IdleReadReturnsNothingWithoutSpinning) {
  OpenConfigured();
  constexpr int kReads = 20;
  auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    std::uint8_t byte = 0;
    std::uint32_t got = 99;
    ASSERT_EQ(linux_.ReadSerial(port_, &byte, 1, &got, nullptr), 0u);
    ASSERT_EQ(got, 0u);
  }
  std::int64_t took = MsSince(start);
  EXPECT_GE(took, kReads * static_cast<std::int64_t>(kIdleReadWaitMs))
      << "an idle read must wait a little";
  EXPECT_LT(took, 2000);
}

// With a wake event an idle read waits for a byte or the event, however long: it neither
// returns early nor spins, bytes end it at once, and the event ends it without being reset.
TEST_F(SerialTest, Serial_IdleReadWithAWakeEventWaitsForByteOrEvent) {
  OpenConfigured();
  EventHandle wake = nullptr;
  ASSERT_EQ(linux_.CreateEvent(true, false, &wake), 0u);
  std::uint8_t buffer[64];
  std::uint32_t got = 99;
  std::atomic<int> phase{0};
  Task peer{[&] {
    linux_.Sleep(200);  // long past the plain idle read's wait
    phase = 1;
    pty_->WriteMaster("abc", 3);
    linux_.Sleep(200);
    phase = 2;
    linux_.SetEvent(wake);
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(linux_.CreateThread(&Task::Run, &peer, &t), 0u);
  const long switches = VoluntarySwitches();
  ASSERT_EQ(linux_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
  EXPECT_EQ(phase.load(), 1) << "returned before the bytes came";
  EXPECT_LT(VoluntarySwitches() - switches, 10) << "the idle read spun";
  ASSERT_GE(got, 1u);
  std::string text(reinterpret_cast<char*>(buffer), got);
  while (text.size() < 3) {
    ASSERT_EQ(linux_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
    text.append(reinterpret_cast<char*>(buffer), got);
  }
  EXPECT_EQ(text, "abc");
  ASSERT_EQ(linux_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
  EXPECT_EQ(phase.load(), 2);
  EXPECT_EQ(got, 0u);
  // The event is still set, so the next idle read returns at once.
  const auto start = Clock::now();
  ASSERT_EQ(linux_.ReadSerial(port_, buffer, sizeof buffer, &got, wake), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(MsSince(start), static_cast<std::int64_t>(kIdleReadWaitMs));
  EXPECT_EQ(linux_.WaitEvent(wake, 0).status, kWaitSignalled);
  linux_.CloseThread(t);
  linux_.CloseEvent(wake);
}

// All 256 byte values, both ways, one byte per read as the library reads; the line starts
// out cooked so that only the platform's settings can make it pass bytes unchanged.
TEST_F(SerialTest, Serial_EveryByteValueRoundTrips) {
  int fd = ::open(pty_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios cooked{};
  ASSERT_EQ(::tcgetattr(fd, &cooked), 0);
  cooked.c_iflag |= ICRNL | IXON | ISTRIP;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &cooked), 0);
  ::close(fd);
  OpenConfigured();

  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);

  ASSERT_TRUE(pty_->WriteMaster(all.data(), all.size()));
  std::vector<std::uint8_t> received;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (received.size() < all.size() && Clock::now() < deadline) {
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    ASSERT_EQ(linux_.ReadSerial(port_, &byte, 1, &got, nullptr), 0u);
    ASSERT_LE(got, 1u);
    if (got == 1) received.push_back(byte);
  }
  EXPECT_EQ(received, all);

  std::uint32_t written = 0;
  ASSERT_EQ(linux_.WriteSerial(port_, all.data(), 256, &written), 0u);
  EXPECT_EQ(written, 256u);
  std::vector<std::uint8_t> echoed(256);
  ASSERT_EQ(pty_->ReadMasterExactly(echoed.data(), echoed.size(), 5000), echoed.size());
  EXPECT_EQ(echoed, all);
  std::uint8_t extra = 0;
  EXPECT_EQ(pty_->ReadMaster(&extra, 1, 50), 0) << "no echo or added bytes";
}

TEST_F(SerialTest, Serial_ReadHandsOutBufferedBytesUpToLength) {
  OpenConfigured();
  const std::uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(pty_->WriteMaster(data, sizeof data));
  std::uint8_t out[8] = {};
  std::uint32_t got = 0;
  ASSERT_TRUE(
      WaitUntil([&] { return linux_.ReadSerial(port_, out, 3, &got, nullptr) == 0 && got > 0; }));
  ASSERT_EQ(got, 3u);
  std::uint32_t more = 0;
  ASSERT_EQ(linux_.ReadSerial(port_, out + 3, 8 - 3, &more, nullptr), 0u);
  ASSERT_EQ(got + more, 7u);
  EXPECT_EQ(0, std::memcmp(out, data, sizeof data));
}

TEST_F(SerialTest, Serial_ReadTotalTimeOutEndsAPartialRead) {
  OpenConfigured();
  ASSERT_EQ(linux_.SetSerialTimeouts(port_, SerialTimeouts{0, 0, 150, 0, 0}), 0u);
  std::uint8_t out[16];
  std::uint32_t got = 99;
  auto start = Clock::now();
  ASSERT_EQ(linux_.ReadSerial(port_, out, sizeof out, &got, nullptr), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(MsSince(start), 150);

  const std::uint8_t data[] = {0xA1, 0xB2, 0xC3};
  ASSERT_TRUE(pty_->WriteMaster(data, sizeof data));
  ASSERT_EQ(linux_.ReadSerial(port_, out, sizeof out, &got, nullptr), 0u);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(0, std::memcmp(out, data, sizeof data));
}

// Interval 0xFFFFFFFF with a total time-out: wait for the first bytes, return with them.
// The largest total (0xFFFFFFFF x length + 0xFFFFFFFF) must not overflow the deadline.
TEST_F(SerialTest, Serial_ReadWithLargestTotalTimeOutReturnsWhatArrived) {
  OpenConfigured();
  ASSERT_EQ(
      linux_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}),
      0u);
  const std::uint8_t data[] = {0x10, 0x20};
  ASSERT_TRUE(pty_->WriteMaster(data, sizeof data));
  std::uint8_t out[16];
  std::uint32_t got = 0;
  auto start = Clock::now();
  ASSERT_EQ(linux_.ReadSerial(port_, out, sizeof out, &got, nullptr), 0u);
  EXPECT_LT(MsSince(start), 2000);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(0, std::memcmp(out, data, sizeof data));
}

TEST_F(SerialTest, Serial_WriteTotalTimeOutReportsWhatWentOut) {
  OpenConfigured();
  ASSERT_EQ(linux_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 150}), 0u);
  std::vector<std::uint8_t> data(1 << 20, 0x7E);
  std::uint32_t written = 0;
  auto start = Clock::now();
  EXPECT_EQ(
      linux_.WriteSerial(port_, data.data(), static_cast<std::uint32_t>(data.size()), &written),
      static_cast<OsError>(ETIMEDOUT));
  EXPECT_GE(MsSince(start), 150);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
}

TEST_F(SerialTest, Serial_HangUpIsAReadError) {
  OpenConfigured();
  pty_->CloseMaster();
  std::uint8_t byte = 0;
  std::uint32_t got = 99;
  EXPECT_EQ(linux_.ReadSerial(port_, &byte, 1, &got, nullptr), static_cast<OsError>(EIO));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(linux_.LastError(), static_cast<OsError>(EIO));
}

TEST_F(SerialTest, Serial_NullArgumentsAreRefused) {
  OpenConfigured();
  std::uint8_t byte = 0;
  std::uint32_t n = 0;
  EXPECT_EQ(linux_.ReadSerial(nullptr, &byte, 1, &n, nullptr), static_cast<OsError>(EINVAL));
  EXPECT_EQ(linux_.ReadSerial(port_, nullptr, 1, &n, nullptr), static_cast<OsError>(EINVAL));
  EXPECT_EQ(linux_.WriteSerial(port_, nullptr, 1, &n), static_cast<OsError>(EINVAL));
  PortHandle other = reinterpret_cast<PortHandle>(&byte);
  EXPECT_EQ(linux_.OpenSerial(nullptr, &other), static_cast<OsError>(EINVAL));
  EXPECT_EQ(other, nullptr);
}

// ---- error texts -------------------------------------------------------------------------

class ErrorTextTest : public LeakCheckedTest {};

TEST_F(ErrorTextTest, ErrorText_KnownNumbersHaveTextUnknownOnesDoNot) {
  struct Case {
    OsError error;
    const char* text;  // nullptr: no text
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory"},
      {EBUSY, "Device or resource busy"},
      {ECANCELED, "Operation canceled"},
      {4000, nullptr},
      {0x7FFFFFFFu, nullptr},
      {0xFFFFFFFFu, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    char out[128];
    std::memset(out, 'x', sizeof out);
    bool has = linux_.ErrorText(c.error, out, sizeof out);
    EXPECT_EQ(has, c.text != nullptr);
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text);
    }
  }
}

TEST_F(ErrorTextTest, ErrorText_IsCutToFitAndTerminated) {
  char out[8];
  std::memset(out, 'x', sizeof out);
  ASSERT_TRUE(linux_.ErrorText(ENOENT, out, 5));
  EXPECT_STREQ(out, "No s");
  EXPECT_EQ(out[5], 'x') << "nothing written past the capacity";
  EXPECT_FALSE(linux_.ErrorText(ENOENT, out, 0));
}

}  // namespace
}  // namespace zrccc
