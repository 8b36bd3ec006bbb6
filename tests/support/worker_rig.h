#pragma once
// WorkerRig runs one thread routine of the library alone, on queues, events, locks and shared
// bytes shaped as the core shapes them, so that a test can stand in for every thread around
// it: fill a queue nobody reads, change the filter or the session bytes between two steps,
// close a queue under the thread. It runs on whatever platform the test gives it (a
// FaultyPlatform to fail or count chosen calls). Unlike PeerLinkTest it opens no core: no
// other thread of the library runs.
//
// One test thread drives a rig. Nothing it started outlives it: the destructor stops the
// thread, terminating it when it does not end in time, before it frees what the thread uses.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "comms_core/queue_shapes.h"
#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "platform/platform.h"
#include "queue/msg_queue.h"

namespace zrccc::testing {

class WorkerRig {
 public:
  /// How long Stop and the destructor give a stopped thread to end before terminating it.
  static constexpr std::uint32_t kStopWaitMs = 10'000;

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
  WorkerRig(const WorkerRig&) = delete;
  WorkerRig& operator=(const WorkerRig&) = delete;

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

  /// Starts `routine` and waits until it has signalled its start.
  void Start(ThreadRoutine routine) {
    ASSERT_EQ(platform_.CreateThread(routine, &args_, &thread_), 0u);
    ASSERT_EQ(platform_.WaitEvent(startup_, 5000).status, kWaitSignalled);
  }
  /// Starts `routine` on the same queues and shared bytes once the thread before it ended.
  void Restart(ThreadRoutine routine) {
    CloseEndedThread();
    if (::testing::Test::HasFatalFailure()) return;
    Start(routine);
  }

  /// The thread's exit code now: kStillActive while it runs.
  std::uint32_t ExitCode() {
    std::uint32_t code = 0;
    EXPECT_EQ(platform_.GetThreadExitCode(thread_, &code), 0u);
    return code;
  }
  /// The exit code once the thread has ended within `timeout_ms`, else kStillActive.
  std::uint32_t WaitExit(std::uint32_t timeout_ms) {
    if (platform_.WaitThread(thread_, timeout_ms).status != kWaitSignalled) return kStillActive;
    return ExitCode();
  }

  /// Sets the stop event and returns at once: the thread may go on for a while.
  void RequestStop() { EXPECT_EQ(platform_.SetEvent(stop_), 0u); }
  /// Sets the stop event and returns the exit code. A thread that has not ended within
  /// kStopWaitMs is terminated, so that nothing runs on the rig's queues afterwards, and
  /// kStillActive is returned.
  std::uint32_t Stop() {
    RequestStop();
    const std::uint32_t code = WaitExit(kStopWaitMs);
    if (code == kStillActive) {
      ADD_FAILURE() << "the thread did not end within " << kStopWaitMs << " ms of its stop";
      platform_.TerminateThread(thread_, kTerminatedByParentCode);
      platform_.WaitThread(thread_, kStopWaitMs);
    }
    platform_.CloseThread(thread_);
    thread_ = nullptr;
    return code;
  }
  /// Closes the handle of a thread that has ended (by itself, or terminated by the test).
  void CloseEndedThread() {
    ASSERT_EQ(platform_.WaitThread(thread_, 0).status, kWaitSignalled) << "still running";
    platform_.CloseThread(thread_);
    thread_ = nullptr;
  }

  void SetAddress(std::uint8_t own_address, std::uint8_t rx_filter) {
    LockGuard hold(platform_, filter_lock_);
    address_ = {own_address, rx_filter};
  }
  SessionBytes Session() {
    LockGuard hold(platform_, session_lock_);
    return session_;
  }
  void SetSession(SessionBytes s) {
    LockGuard hold(platform_, session_lock_);
    session_ = s;
  }

  MsgQueue& queue(std::uint32_t q) { return *queues_[q]; }
  EventHandle frame_event() const { return frame_; }
  EventHandle stop_event() const { return stop_; }
  /// The running thread, for a test that ends it by other means than its stop event.
  ThreadHandle thread() const { return thread_; }

 private:
  Platform& platform_;
  std::array<std::unique_ptr<MsgQueue>, kQueueCount> queues_;
  EventHandle stop_ = nullptr;
  EventHandle frame_ = nullptr;
  EventHandle startup_ = nullptr;
  LockHandle filter_lock_ = nullptr;
  LockHandle session_lock_ = nullptr;
  AddressBytes address_{0x00, 0xFF};
  SessionBytes session_{kNoSessionPeer, kNoSessionPeer};  // as Open leaves them
  PortHandle port_ = nullptr;
  ThreadHandle thread_ = nullptr;
  ThreadArgs args_{};
};

}  // namespace zrccc::testing
