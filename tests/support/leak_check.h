#pragma once
// Counts the process's open descriptors and threads when a test starts and checks that the
// test left neither behind. Header-only, for every test fixture.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/wait_for.h"

namespace zrccc::testing {

inline std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

inline std::size_t OpenDescriptors() {
  return CountEntries("/proc/self/fd");
}
inline std::size_t RunningThreads() {
  return CountEntries("/proc/self/task");
}

class ResourceCounts {
 public:
  /// Takes the counts. A sanitizer starts a helper thread of its own with the process's
  /// first new thread, so one is started first to have it counted before and after alike.
  void Take() {
    // The started thread leaves the task list a moment after the join; counted while still
    // there, it would make the end of the test look one thread short.
    long tid = 0;
    std::thread([&tid] { tid = ::syscall(SYS_gettid); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    WaitFor([&] { return !std::filesystem::exists(task); }, std::chrono::seconds(5));
    descriptors_ = OpenDescriptors();
    threads_ = RunningThreads();
  }

  /// Fails the test when a descriptor or a thread was left behind. `closed_by_test` counts
  /// descriptors that were open at Take and that the test closed on purpose.
  void ExpectUnchanged(std::size_t closed_by_test = 0) const {
    EXPECT_EQ(OpenDescriptors() + closed_by_test, descriptors_) << "a descriptor was left open";
    // A joined thread leaves the task list a moment after the join has returned.
    WaitFor([&] { return RunningThreads() == threads_; }, std::chrono::seconds(5));
    EXPECT_EQ(RunningThreads(), threads_) << "a thread was left running";
  }

 private:
  std::size_t descriptors_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace zrccc::testing
