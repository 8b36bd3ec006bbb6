#pragma once
// Shared by the platform tests: a fixture that fails a test which leaves a descriptor or a
// thread behind, and a way to run a lambda on a platform thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/linux_platform.h"
#include "tests/support/leak_check.h"

namespace zrccc::testing {

/// Counts descriptors and threads at the start and requires the same counts at the end.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { counts_.Take(); }
  void TearDown() override { counts_.ExpectUnchanged(); }

  LinuxPlatform linux_;

 private:
  ResourceCounts counts_;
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
