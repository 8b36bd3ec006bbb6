#pragma once
// PeerLinkTest: a whole library core opened on a pseudo-terminal whose master side a
// ConverterPeer plays, for tests of the link end to end. The core runs on a FaultyPlatform over
// the Linux platform, so a test can fail chosen calls; without rules it behaves as the
// exported class does. TearDown checks that the core gave back every descriptor and thread it
// took.
// Unlike PtyLineTest, which hands a bare line to whatever the test builds on it, this fixture
// builds the core and plays the converter itself; WorkerRig runs one thread alone instead.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "comms_core/comms_core.h"
#include "contracts/codes.h"
#include "contracts/records.h"
#include "platform/faulty_platform.h"
#include "platform/linux_platform.h"
#include "tests/support/leak_check.h"
#include "tests/support/wait_for.h"
#include "tools/converter_peer/converter_peer.h"
#include "zrccc/zrccc.h"

namespace zrccc::testing {

using Bytes = std::vector<std::uint8_t>;
using tools::CanFrame;
using tools::ConverterPeer;
using Clock = std::chrono::steady_clock;

/// A short host message.
inline zrccc_host_comms_object Message(std::uint8_t command, std::uint8_t subcommand,
                                       std::uint8_t address, const Bytes& data) {
  zrccc_host_comms_object m{};
  m.command = command;
  m.subcommand = subcommand;
  m.address = address;
  m.length = static_cast<std::uint16_t>(data.size());
  std::copy(data.begin(), data.end(), m.data);
  return m;
}

inline Bytes DataOf(const zrccc_host_comms_object& m) {
  return Bytes(m.data, m.data + std::min<std::size_t>(m.length, sizeof m.data));
}

class PeerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "no pseudo-terminal: errno " << peer_.error();
    counts_.Take();
  }

  void TearDown() override {
    // Rules may refer to the test body's locals; the close below must not run them.
    faulty_.Clear();
    core_.reset();
    counts_.ExpectUnchanged(fds_closed_by_test_);
  }

  /// Opens the core; rules on `faulty_` added before apply from the start.
  void OpenLink(std::uint8_t rx_count = 64) {
    core_ = std::make_unique<CommsCore>(faulty_);
    std::uint8_t own = 0xAA;
    std::uint8_t filter = 0;
    ASSERT_EQ(core_->Open(115200, 12, rx_count, &own, &filter), 0u);
    ASSERT_EQ(own, 0);
    ASSERT_EQ(filter, 0xFF);
  }

  std::uint32_t ExitCode(std::uint32_t thread) {
    std::uint32_t code = 0;
    EXPECT_EQ(linux_.GetThreadExitCode(core_->thread_for_test(thread), &code), 0u);
    return code;
  }

  /// Waits until thread `thread` has ended; its exit code, or kStillActive after the time.
  std::uint32_t WaitExit(std::uint32_t thread, int timeout_ms) {
    std::uint32_t code = kStillActive;
    WaitFor([&] { return (code = ExitCode(thread)) != kStillActive; },
            std::chrono::milliseconds(timeout_ms));
    return code;
  }

  std::uint32_t Write(const zrccc_host_comms_object& m, std::uint32_t timeout_ms = 1000) {
    return core_->WriteMessage(&m, sizeof m, timeout_ms);
  }

  /// The next host message, or nothing when ReadMessage did not return 0 within the time.
  std::optional<zrccc_host_comms_object> Read(std::uint32_t timeout_ms = 1000) {
    zrccc_host_comms_object m{};
    if (core_->ReadMessage(&m, timeout_ms) != 0) return std::nullopt;
    return m;
  }

  /// Reads until `stop` holds for a message, or `timeout_ms` passed; every message read.
  std::vector<zrccc_host_comms_object> ReadUntil(
      const std::function<bool(const zrccc_host_comms_object&)>& stop, int timeout_ms) {
    std::vector<zrccc_host_comms_object> got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      auto m = Read(50);
      if (!m) continue;
      got.push_back(*m);
      if (stop(*m)) break;
    }
    return got;
  }

  ConverterPeer peer_;  // before the platform, which takes its device
  LinuxPlatform linux_{peer_.device_path()};
  FaultyPlatform faulty_{linux_};
  std::unique_ptr<CommsCore> core_;
  /// Descriptors that the test itself closed, such as the peer's side of a hung-up line.
  std::size_t fds_closed_by_test_ = 0;

 private:
  ResourceCounts counts_;
};

}  // namespace zrccc::testing
