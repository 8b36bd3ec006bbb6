// Host threads that call the exported class while another thread opens and closes it: every
// call either completes against a whole core or returns the closed code, and a caller
// blocked in a host queue is woken by Close.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms_core/comms_core.h"
#include "contracts/codes.h"
#include "contracts/records.h"
#include "platform/faulty_platform.h"
#include "platform/linux_platform.h"
#include "tests/support/pty_line_fixture.h"
#include "tests/support/thread_hold.h"
#include "zrccc/zrccc.h"

namespace zrccc {
namespace {

using Clock = std::chrono::steady_clock;
using Op = FaultyPlatform::Op;

constexpr std::uint32_t kClosed = 500'000;

/// Reads and discards whatever the library writes to the line, so that its serial transmit
/// thread never blocks on a full pseudo-terminal.
class LineDrain {
 public:
  explicit LineDrain(int fd)
      : thread_([this, fd] {
          std::uint8_t buffer[4096];
          while (!stop_.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::read(fd, buffer, sizeof buffer) < 0) break;
          }
        }) {}
  ~LineDrain() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// Collects codes that a call may not return, to report them after the threads ended.
class Unexpected {
 public:
  void Check(const char* what, std::uint32_t code, std::initializer_list<std::uint32_t> allowed) {
    if (std::find(allowed.begin(), allowed.end(), code) != allowed.end()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.insert(std::string(what) + " returned " + std::to_string(code));
  }
  std::set<std::string> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;
};

class RaceTest : public testing::PtyLineTest {
 protected:
  void CloseEverything() override { link_.ZRCCC_Close(); }
  ZURIvaDozidevidOvero link_{device().c_str()};
};

// Four host threads call every method in a loop while the test thread opens and closes the
// link, and a fifth thread closes it whenever it likes. Run under the sanitizers this shows
// any use of what Close frees.
TEST_F(RaceTest, Race_CallsFromEveryThreadWhileTheLinkOpensAndCloses) {
  LineDrain drain(pty_.master_fd());
  std::atomic<bool> done{false};
  std::atomic<int> completed{0};
  Unexpected unexpected;
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    zrccc_host_comms_object m{};
    while (!done) {
      const std::uint32_t rc = link_.ZRCCC_ReadMsgQueue(&m, 5);
      unexpected.Check("read", rc, {0, kQueueTimeout, kClosed});
      completed += rc == kQueueTimeout;
    }
  });
  callers.emplace_back([&] {
    zrccc_host_comms_object m{};
    m.command = 7;
    m.address = 0x26;
    m.length = 2;
    while (!done) {
      const std::uint32_t rc = link_.ZRCCC_WriteMsgQueue(&m, sizeof m, 5);
      unexpected.Check("write", rc, {0, kQueueTimeout, kClosed});
      completed += rc == 0;
    }
  });
  callers.emplace_back([&] {
    unsigned char filter = 0;
    while (!done) {
      unexpected.Check("set filter", link_.ZRCCC_SetRXFilter(0xFF), {0, kClosed});
      const std::uint32_t rc = link_.ZRCCC_GetRXFilter(&filter);
      unexpected.Check("get filter", rc, {0, kClosed});
      if (rc == 0) unexpected.Check("filter", filter, {0xFF});
    }
  });
  callers.emplace_back([&] {
    while (!done) {
      unexpected.Check("flush", link_.ZRCCC_FlushMsgQueue(0x5F), {0, kClosed});
      unexpected.Check("clean", link_.ZRCCC_CleanCOMMs(), {0, kClosed});
    }
  });
  callers.emplace_back([&] {
    while (!done) {
      unexpected.Check("close", link_.ZRCCC_Close(), {0, kClosed});
      std::this_thread::yield();
    }
  });

  constexpr int kRounds = 40;
  int opened = 0;
  for (int round = 0; round < kRounds; ++round) {
    unsigned char own = 0, filter = 0;
    const std::uint32_t rc = link_.ZRCCC_Open(nullptr, 115200, 12, 12, &own, &filter);
    unexpected.Check("open", rc, {0, 400'000});
    opened += rc == 0;
    // Let the callers meet an open link for a moment before closing it.
    const int before = completed.load();
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    while (rc == 0 && completed.load() < before + 3 && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    unexpected.Check("close", link_.ZRCCC_Close(), {0, kClosed});
  }
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(unexpected.seen(), std::set<std::string>{});
  EXPECT_GT(opened, 0);
  EXPECT_GT(completed.load(), 0);
}

// A core whose main transmit thread has ended, so that the host transmit queue fills: one
// host thread blocks writing to it, another blocks reading the empty receive queue. Close
// wakes both; each returns the closed code at once rather than at its time-out, and Close
// itself returns promptly.
class BlockedCallersTest : public testing::PtyLineTest {
 protected:
  void CloseEverything() override {
    hold_.Release();
    faulty_.Clear();
    core_.Close();
  }

  /// Calls that wait in a host queue, counted as their waits begin.
  void CountHostWaits() {
    faulty_.FailWhen(
        Op::WaitAny,
        [this](const FaultyPlatform::Call& c) {
          if (c.caller == nullptr) {
            std::lock_guard<std::mutex> hold(mutex_);
            ++host_waits_;
            changed_.notify_all();
          }
          return false;
        },
        0);
  }

 public:
  bool AwaitHostWaits(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return host_waits_ >= n; });
  }

 protected:
  LinuxPlatform linux_{device()};
  FaultyPlatform faulty_{linux_};
  CommsCore core_{faulty_};
  testing::ThreadHold hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int host_waits_ = 0;
};

/// Runs `call` on a thread of its own until Close ends it; returns its result and checks that
/// it came back before Close did, and that Close took no longer than its bounds.
template <typename Call>
std::uint32_t CallBlockedThroughClose(BlockedCallersTest& t, CommsCore& core, Call call) {
  std::uint32_t rc = 0;
  Clock::time_point back;
  std::thread caller([&] {
    rc = call();
    back = Clock::now();
  });
  EXPECT_TRUE(t.AwaitHostWaits(1));
  const auto closing = Clock::now();
  EXPECT_EQ(core.Close(), 0u);
  const auto closed = Clock::now();
  caller.join();
  EXPECT_LT(closed - closing, std::chrono::seconds(5));
  EXPECT_LE(back, closed) << "Close returned before the blocked caller";
  return rc;
}

TEST_F(BlockedCallersTest, Race_CloseWakesAReaderBlockedInTheHostQueue) {
  std::uint8_t own = 0, filter = 0;
  ASSERT_EQ(core_.Open(115200, 12, 12, &own, &filter), 0u);
  CountHostWaits();
  zrccc_host_comms_object m{};
  EXPECT_EQ(CallBlockedThroughClose(*this, core_, [&] { return core_.ReadMessage(&m, 60'000); }),
            kClosed);
}

TEST_F(BlockedCallersTest, Race_CloseWakesAWriterBlockedOnAFullHostQueue) {
  std::uint8_t own = 0, filter = 0;
  ASSERT_EQ(core_.Open(115200, 12, 12, &own, &filter), 0u);
  // Thread 1 polls its stop event only when woken; it is parked in that poll, and nothing
  // drains the host transmit queue any more.
  hold_.Arm(faulty_, core_.thread_for_test(kThreadMainTx));
  zrccc_host_comms_object msg{};
  ASSERT_EQ(core_.WriteMessage(&msg, sizeof msg, 0), 0u);
  ASSERT_TRUE(hold_.Held());
  while (core_.WriteMessage(&msg, sizeof msg, 0) == 0) {
  }
  CountHostWaits();
  EXPECT_EQ(CallBlockedThroughClose(*this, core_,
                                    [&] { return core_.WriteMessage(&msg, sizeof msg, 60'000); }),
            kClosed);
}

}  // namespace
}  // namespace zrccc
