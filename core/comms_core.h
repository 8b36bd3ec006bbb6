#pragma once
/// CommsCore: the object behind the exported class. It owns the serial port, the eight
/// queues, the eight events, the seven threads and the bytes the threads share.
///
/// Open and Close run on the host's thread and must not overlap each other or any other call.
/// The remaining methods may be called from any thread while the core is open; each returns
/// 500,000 when it is not.

#include <array>
#include <cstdint>
#include <memory>

#include "core/codes.h"
#include "core/thread_args.h"
#include "platform/platform.h"
#include "queue/msg_queue.h"
#include "zrccc/zrccc.h"

namespace zrccc {

/// Open waits this long for each thread to confirm its start; Close waits this long for
/// each thread to end before it terminates it.
inline constexpr std::uint32_t kThreadStartTimeoutMs = 5000;
inline constexpr std::uint32_t kThreadStopTimeoutMs = 5000;

/// Record count and largest record of each queue, by queue number. Queue 1's count comes
/// from Open (at least kMinHostTxRecords), queue 2's from Open.
struct QueueShape {
  std::uint32_t records;
  std::uint32_t max_record;
};
inline constexpr std::uint32_t kMinHostTxRecords = 12;

class CommsCore {
 public:
  explicit CommsCore(Platform& platform);
  /// A core that owns its platform (the exported class gives it the Linux one).
  explicit CommsCore(std::unique_ptr<Platform> platform);
  /// Closes the core if it is open.
  ~CommsCore();
  CommsCore(const CommsCore&) = delete;
  CommsCore& operator=(const CommsCore&) = delete;

  /// 0, or the composite code of the step that failed; a failed open holds nothing.
  std::uint32_t Open(std::uint64_t baud_rate, std::uint8_t tx_queue_count,
                     std::uint8_t rx_queue_count, std::uint8_t* own_address,
                     std::uint8_t* rx_filter);
  /// 0, or 500,000 when not open.
  std::uint32_t Close();

  std::uint32_t SetRxFilter(std::uint8_t filter);
  std::uint32_t GetRxFilter(std::uint8_t* filter);
  std::uint32_t WriteMessage(const void* message, std::uint64_t message_size,
                             std::uint32_t timeout_ms);
  std::uint32_t ReadMessage(zrccc_host_comms_object* message, std::uint32_t timeout_ms);
  std::uint32_t FlushQueues(std::uint8_t flags);
  std::uint32_t CleanComms();
  std::uint32_t GetReturnCode(int is_api, std::uint32_t code, zrccc_return_code_object* out);

  bool is_open() const { return is_open_ != 0; }
  Platform& platform() { return platform_; }

  // For tests: the objects the threads work with while the core is open.
  MsgQueue* queue_for_test(std::uint32_t q) { return queues_ ? (*queues_)[q] : nullptr; }
  ThreadHandle thread_for_test(std::uint32_t k) const { return threads_[k]; }
  EventHandle event_for_test(std::uint32_t k) const { return events_[k]; }
  PortHandle port_for_test() const { return port_; }
  SharedPair session_for_test();
  void set_own_address_for_test(std::uint8_t address);

 private:
  std::uint32_t FailOpen(std::uint32_t code);
  void Release();

  std::unique_ptr<Platform> owned_platform_;
  Platform& platform_;

  std::uint8_t is_open_ = 0;
  ThreadArgs* thread_args_ = nullptr;
  WatchdogArgs* watchdog_args_ = nullptr;
  PortHandle port_ = nullptr;
  LockHandle filter_lock_ = nullptr;
  SharedPair address_{0, 0};  // own_address, rx_filter
  LockHandle session_lock_ = nullptr;
  SharedPair session_{0xFF, 0xFF};  // tx_session_peer, rx_session_peer
  std::array<ThreadHandle, kThreadCount> threads_{};
  std::array<EventHandle, 8> events_{};  // [0] frame event, [1]..[7] stop events
  std::array<MsgQueue*, kQueueCount>* queues_ = nullptr;
};

}  // namespace zrccc
