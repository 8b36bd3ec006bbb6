#pragma once
// Runs one thread routine alone on queues, events, locks and shared bytes shaped as the core
// shapes them, so that a test can stand in for the threads around it: fill a queue nobody
// reads, change the filter between two write attempts, close a queue under the thread.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/queue_shapes.h"
#include "core/thread_args.h"
#include "platform/platform.h"
#include "queue/msg_queue.h"

namespace zrccc::testing_link {

class WorkerRig {
 public:
  explicit WorkerRig(Platform& platform) : platform_(platform) {
    // Shaped as the core opens them with 12 transmit and 16 receive records.
    for (std::uint32_t q = 0; q < kQueueCount; ++q) {
      const QueueShape shape = QueueShapeFor(q, 12, 16);
      queues_[q] = std::make_unique<MsgQueue>(platform_);
      EXPECT_EQ(queues_[q]->Init(shape.records, shape.max_record), 0u);
      args_.queues[q] = queues_[q].get();
    }
    EXPECT_EQ(platform_.CreateEvent(true, false, &stop_), 0u);
    EXPECT_EQ(platform_.CreateEvent(false, false, &frame_), 0u);
    EXPECT_EQ(platform_.CreateEvent(false, false, &startup_), 0u);
    EXPECT_EQ(platform_.CreateLock(&filter_lock_), 0u);
    EXPECT_EQ(platform_.CreateLock(&session_lock_), 0u);
    args_.platform = &platform_;
    args_.startup_event = startup_;
    args_.stop_event = stop_;
    args_.frame_event = frame_;
    args_.filter_lock = filter_lock_;
    args_.address = &address_;
    args_.session_lock = session_lock_;
    args_.session = &session_;
  }

  ~WorkerRig() {
    if (thread_ != nullptr) Stop();
    for (auto& q : queues_) q.reset();
    if (port_ != nullptr) platform_.CloseSerial(port_);
    platform_.CloseEvent(stop_);
    platform_.CloseEvent(frame_);
    platform_.CloseEvent(startup_);
    platform_.DeleteLock(filter_lock_);
    platform_.DeleteLock(session_lock_);
  }

  /// Opens `path` as the port, reads returning at once as the core sets them.
  void OpenPort(const std::string& path) {
    ASSERT_EQ(platform_.OpenSerial(path.c_str(), &port_), 0u);
    SerialTimeouts t;
    t.read_interval = 0xFFFFFFFFu;
    ASSERT_EQ(platform_.SetSerialTimeouts(port_, t), 0u);
    args_.port = port_;
  }

  void Start(ThreadRoutine routine) {
    ASSERT_EQ(platform_.CreateThread(routine, &args_, &thread_), 0u);
    ASSERT_EQ(platform_.WaitEvent(startup_, 5000).status, kWaitSignalled);
  }

  /// The exit code once the thread has ended within `timeout_ms`, else kStillActive.
  std::uint32_t WaitExit(std::uint32_t timeout_ms) {
    if (platform_.WaitThread(thread_, timeout_ms).status != kWaitSignalled) return kStillActive;
    std::uint32_t code = kStillActive;
    EXPECT_EQ(platform_.GetThreadExitCode(thread_, &code), 0u);
    return code;
  }

  /// Sets the stop event and returns the exit code.
  std::uint32_t Stop() {
    EXPECT_EQ(platform_.SetEvent(stop_), 0u);
    const std::uint32_t code = WaitExit(5000);
    platform_.CloseThread(thread_);
    thread_ = nullptr;
    return code;
  }

  void SetAddress(std::uint8_t own_address, std::uint8_t rx_filter) {
    LockGuard hold(platform_, filter_lock_);
    address_ = {own_address, rx_filter};
  }

  MsgQueue& queue(std::uint32_t q) { return *queues_[q]; }
  EventHandle frame_event() const { return frame_; }

 private:
  Platform& platform_;
  std::array<std::unique_ptr<MsgQueue>, kQueueCount> queues_;
  EventHandle stop_ = nullptr;
  EventHandle frame_ = nullptr;
  EventHandle startup_ = nullptr;
  LockHandle filter_lock_ = nullptr;
  LockHandle session_lock_ = nullptr;
  AddressBytes address_{0x00, 0xFF};
  SessionBytes session_{0xFF, 0xFF};
  PortHandle port_ = nullptr;
  ThreadHandle thread_ = nullptr;
  ThreadArgs args_{};
};

}  // namespace zrccc::testing_link
