#pragma once
// Shared by the platform tests: a fixture that fails a test which leaves a descriptor or a
// thread behind, and a way to run a lambda on a platform thread.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/linux_platform.h"

namespace zrccc::testing {

inline int CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

/// Counts descriptors and threads at the start and requires the same counts at the end.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sanitizer starts a helper thread of its own with the process's first thread; start
    // it before counting so that it is not taken for a leaked thread.
    std::thread([] {}).join();
    fds_ = CountEntries("/proc/self/fd");
    tasks_ = CountEntries("/proc/self/task");
  }
  void TearDown() override {
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds_) << "a descriptor was left open";
    // A joined thread leaves the task list a moment after the join returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (CountEntries("/proc/self/task") != tasks_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), tasks_) << "a thread was left running";
  }

  LinuxPlatform linux_;

 private:
  int fds_ = 0;
  int tasks_ = 0;
};

/// A lambda that a platform thread runs; keep it alive until the thread is closed.
struct Task {
  std::function<std::uint32_t()> body;
  static std::uint32_t Run(void* self) { return static_cast<Task*>(self)->body(); }
};

inline std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace zrccc::testing
