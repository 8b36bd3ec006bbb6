#pragma once
// Shared by the platform tests of every system: a fixture that fails a test which leaves a
// handle or a thread behind, and a way to run a lambda on a platform thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/default_platform.h"
#include "tests/platform/test_system.h"

namespace zrccc::testing {

/// Counts handles and threads at the start and requires the same counts at the end.
/// `platform_` is the system's own platform.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { mark_.Take(); }
  void TearDown() override { mark_.ExpectUnchanged(closed_by_test_); }

  DefaultPlatform platform_;
  std::size_t closed_by_test_ = 0;  // handles open at the start that the test closed

 private:
  ResourceMark mark_;
};

/// A lambda that a platform thread runs; keep it alive until the thread is closed.
struct Task {
  std::function<std::uint32_t()> body;
  static std::uint32_t Run(void* self) { return static_cast<Task*>(self)->body(); }
};

/// Opens `path` as the library does and applies 8N1 at `baud` and the read mode.
inline void OpenConfigured(Platform& platform, const char* path, PortHandle* port,
                           std::uint32_t baud = 115200) {
  ASSERT_EQ(platform.OpenSerial(path, port), 0u);
  SerialSettings s;
  ASSERT_EQ(platform.GetSerialSettings(*port, &s), 0u);
  s.baud_rate = baud;
  s.byte_size = 8;
  s.parity = 0;
  s.stop_bits = 0;
  s.dtr_enable = true;
  ASSERT_EQ(platform.SetSerialSettings(*port, s), 0u);
  ASSERT_EQ(platform.SetSerialTimeouts(*port, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 0}), 0u);
}

inline std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace zrccc::testing
