// What only LinuxPlatform promises: its port names, its priorities, its errno texts and the
// kernel's view of its waits. The contract it shares with the other platforms is tested in
// platform_contract_test.cpp.
#include "platform/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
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
#include "tests/support/emulation.h"
#include "tools/pty/pty_pair.h"

namespace zrccc {
namespace {

using testing::LeakCheckedTest;
using testing::MsSince;
using testing::Task;
using tools::PtyPair;
using Clock = std::chrono::steady_clock;

// ---- events ------------------------------------------------------------------------------

class LinuxEventTest : public LeakCheckedTest {};

/// Voluntary context switches of the calling thread so far.
long VoluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A zero time-out only looks: it must never go to sleep in the kernel, where even a deadline
// already past waits for a timer. The thread's voluntary context switches tell.
TEST_F(LinuxEventTest, Event_ZeroWaitsNeverSleep) {
  EventHandle e = nullptr;
  ASSERT_EQ(platform_.CreateEvent(true, false, &e), 0u);
  Task idle{[] { return 0u; }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(&Task::Run, &idle, &t), 0u);
  const WaitTarget targets[] = {{e, nullptr}};
  const long before = VoluntarySwitches();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(platform_.WaitEvent(e, 0).status, kWaitTimeout);
    ASSERT_EQ(platform_.WaitAny(targets, 0).status, kWaitTimeout);
  }
  const long switches = VoluntarySwitches() - before;
  platform_.CloseThread(t);
  platform_.CloseEvent(e);
  // A stray preemption of the test process is not the wait's doing; 4000 sleeps would be.
  constexpr long kMaxSwitches = 20;
  if (const std::string emulator = testing::Emulator();
      switches >= kMaxSwitches && !emulator.empty()) {
    GTEST_SKIP() << "sleeps not checked (" << switches << " context switches): under " << emulator
                 << " the thread's voluntary context switches are the emulator's too";
  }
  EXPECT_LT(switches, kMaxSwitches);
}

// ---- threads -----------------------------------------------------------------------------

class LinuxThreadTest : public LeakCheckedTest {};

// The default leaves the thread at normal priority; kRealTime makes it SCHED_FIFO where the
// process may, and succeeds without the right, leaving it as it was.
TEST_F(LinuxThreadTest, Thread_TimeCriticalFollowsThePlatformsChoice) {
  for (const auto mode :
       {LinuxPlatform::TimeCritical::kNormalPriority, LinuxPlatform::TimeCritical::kRealTime}) {
    const bool real_time = mode == LinuxPlatform::TimeCritical::kRealTime;
    SCOPED_TRACE(real_time ? "real time" : "normal");
    LinuxPlatform platform({}, mode);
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

// ---- serial device -----------------------------------------------------------------------

class LinuxSerialTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    pty_.emplace();
    ASSERT_TRUE(pty_->ok()) << std::strerror(pty_->error());
  }
  void TearDown() override {
    if (port_ != nullptr) {
      EXPECT_EQ(platform_.CloseSerial(port_), 0u);
    }
    pty_.reset();
    LeakCheckedTest::TearDown();
  }
  void OpenConfigured(std::uint32_t baud = 115200) {
    testing::OpenConfigured(platform_, pty_->slave_path().c_str(), &port_, baud);
  }

  std::optional<PtyPair> pty_;
  PortHandle port_ = nullptr;
};

TEST_F(LinuxSerialTest, Serial_PortNamesMapToDevices) {
  struct Case {
    const char* name;
    const char* device;  // the platform's device; nullptr: the pty's slave
    OsError expected;
  };
  const std::string slave = pty_->slave_path();
  const Case cases[] = {
      {"COM1:", nullptr, 0},
      {"COM1", nullptr, 0},
      {"COM1:", "/nonexistent/tty", ENOENT},
      {"COM1:", "", ENOENT},                   // a platform without a device
      {"COM2:", nullptr, ENOENT},              // only the library's port has the device
      {slave.c_str(), "/nonexistent/tty", 0},  // a path is the device itself
      {slave.c_str(), "", 0},
      {"/nonexistent/tty", nullptr, ENOENT},
      {"LPT1:", nullptr, ENOENT},
      {"COM0:", nullptr, ENOENT},
      {"COM1:x", nullptr, ENOENT},
      {"", nullptr, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with device " + (c.device != nullptr ? c.device : slave));
    LinuxPlatform platform(c.device != nullptr ? c.device : slave);
    PortHandle port = reinterpret_cast<PortHandle>(&port_);  // must be overwritten
    OsError e = platform.OpenSerial(c.name, &port);
    EXPECT_EQ(e, c.expected);
    if (e == 0) {
      ASSERT_NE(port, nullptr);
      EXPECT_EQ(platform.CloseSerial(port), 0u);
    } else {
      EXPECT_EQ(port, nullptr);
    }
  }
}

// The first read after the hang-up fails: a pseudo-terminal carries it at once.
TEST_F(LinuxSerialTest, Serial_HangUpFailsTheVeryNextRead) {
  OpenConfigured();
  pty_->CloseMaster();
  std::uint8_t byte = 0;
  std::uint32_t got = 99;
  EXPECT_EQ(platform_.ReadSerial(port_, &byte, 1, &got, nullptr), static_cast<OsError>(EIO));
  EXPECT_EQ(got, 0u);
}

// ---- error texts -------------------------------------------------------------------------

class LinuxErrorTextTest : public LeakCheckedTest {};

TEST_F(LinuxErrorTextTest, ErrorText_KnownNumbersHaveTextUnknownOnesDoNot) {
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
    bool has = platform_.ErrorText(c.error, out, sizeof out);
    EXPECT_EQ(has, c.text != nullptr);
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text);
    }
  }
}

}  // namespace
}  // namespace zrccc
