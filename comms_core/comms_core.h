#pragma once
/// CommsCore: the object behind the exported class. It owns the serial port, the eight
/// queues, the eight events, the seven threads and the bytes the threads share.
///
/// Every method may be called from any thread at any time. Open and Close take turns. Any
/// other call is admitted only while the core is open (else it returns 500,000) and keeps
/// the core whole until it returns: Close first stops admitting calls, wakes the callers
/// blocked in the host queues (they return 500,000), waits for every admitted call to
/// return, and only then stops the threads and frees what they used.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "contracts/codes.h"
#include "contracts/thread_args.h"
#include "platform/platform.h"
#include "queue/msg_queue.h"
#include "zrccc/zrccc.h"

namespace zrccc {

/// Open waits this long for each thread to confirm its start; Close waits this long for
/// each thread to end before it terminates it.
inline constexpr std::uint32_t kThreadStartTimeoutMs = 5000;
inline constexpr std::uint32_t kThreadStopTimeoutMs = 5000;
/// Close looks this often whether the calls it admitted have returned; they return at once
/// once woken, so Close rarely looks twice.
inline constexpr std::uint32_t kCallDrainPollMs = 1;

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

  bool is_open() const { return state_.load() == State::kOpen; }
  Platform& platform() { return platform_; }

  // For tests: the objects the threads work with while the core is open.
  MsgQueue* queue_for_test(std::uint32_t q) { return queues_[q].get(); }
  ThreadHandle thread_for_test(std::uint32_t k) const { return threads_[k]; }
  EventHandle event_for_test(std::uint32_t k) const { return events_[k]; }
  PortHandle port_for_test() const { return port_; }
  SessionBytes session_for_test();
  void set_own_address_for_test(std::uint8_t address);

 private:
  enum class State : std::uint8_t { kClosed, kOpening, kOpen, kClosing };

  /// Admits one call for its scope while the core is open; see the class comment.
  class Call {
   public:
    explicit Call(CommsCore& core) : core_(core) {
      core_.calls_.fetch_add(1);
      admitted_ = core_.state_.load() == State::kOpen;
    }
    ~Call() { core_.calls_.fetch_sub(1); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool admitted() const { return admitted_; }

   private:
    CommsCore& core_;
    bool admitted_ = false;
  };

  std::uint32_t OpenLocked(std::uint64_t baud_rate, std::uint8_t tx_queue_count,
                           std::uint8_t rx_queue_count, std::uint8_t* own_address,
                           std::uint8_t* rx_filter);
  // The steps of Open, in order; each returns 0 or the code Open fails with, and leaves
  // what it acquired for Release.
  std::uint32_t OpenPort(std::uint64_t baud_rate);
  std::uint32_t AllocateArgs();
  std::uint32_t CreateQueues(std::uint8_t tx_queue_count, std::uint8_t rx_queue_count);
  std::uint32_t CreateEventsAndLocks(std::uint8_t* own_address, std::uint8_t* rx_filter);
  std::uint32_t StartWorkers();
  std::uint32_t StartWatchdog();
  std::uint32_t CreateClosingEvent();
  /// Creates thread k on `args` and waits up to kThreadStartTimeoutMs for it to set
  /// `startup_event`.
  std::uint32_t StartThread(std::uint32_t k, ThreadRoutine routine, void* args,
                            EventHandle startup_event);
  /// Stops the threads and frees everything; also how a failed Open gives back what it
  /// acquired.
  void Release();
  /// 0 while every thread that carries a message to the wire runs (main transmit and serial
  /// transmit; for a multipacket message also multipacket transmit), else the exit code of
  /// the first of them, in that order, that has ended.
  std::uint32_t EndedOnRoad(bool one_frame);
  /// A host-queue status, or the closed code when Close woke the caller or ran meanwhile.
  std::uint32_t HostQueueResult(std::uint32_t status) const;

  std::unique_ptr<Platform> owned_platform_;
  Platform& platform_;

  // Open and Close take turns under `lifecycle_`; calls read `state_` and count themselves
  // in `calls_` (both sequentially consistent, so a call either sees the core closing or
  // is seen by Close).
  std::mutex lifecycle_;
  std::atomic<State> state_{State::kClosed};
  std::atomic<std::uint32_t> calls_{0};
  // Set by Close before it waits for the admitted calls: wakes host callers blocked in the
  // host queues. Exists while the core is open.
  EventHandle closing_event_ = nullptr;
  ThreadArgs* thread_args_ = nullptr;
  WatchdogArgs* watchdog_args_ = nullptr;
  PortHandle port_ = nullptr;
  LockHandle filter_lock_ = nullptr;
  AddressBytes address_{0, 0};
  LockHandle session_lock_ = nullptr;
  SessionBytes session_{0xFF, 0xFF};
  std::array<ThreadHandle, kThreadCount> threads_{};
  std::array<EventHandle, 8> events_{};  // [0] frame event, [1]..[7] stop events
  std::array<std::unique_ptr<MsgQueue>, kQueueCount> queues_{};
};

}  // namespace zrccc
