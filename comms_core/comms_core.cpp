#include "comms_core/comms_core.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "comms_core/host_byte_order.h"
#include "comms_core/queue_shapes.h"
#include "comms_core/return_codes.h"
#include "contracts/codes.h"
#include "contracts/records.h"
#include "host/conversions.h"

namespace zrccc {
namespace {

constexpr char kPortName[] = "COM1:";

// Workers 1 to 6, in the order Open creates them.
constexpr std::array<ThreadRoutine, kThreadCount> kRoutines = {
    WatchdogThread,      MainTransmitThread, MainReceiveThread, SerialTransmitThread,
    SerialReceiveThread, TpTransmitThread,   TpReceiveThread,
};

// The order in which FlushQueues visits its flag bits, and the queue each one names.
struct FlushFlag {
  std::uint8_t bit;
  QueueId queue;
};
constexpr std::array<FlushFlag, 6> kFlushOrder = {{
    {0x02, kHostTxQueue},
    {0x08, kCanRxQueue},
    {0x40, kTpTxControlQueue},
    {0x10, kSerialTxQueue},
    {0x04, kHostRxQueue},
    {0x01, kStatusQueue},
}};

constexpr std::uint32_t ApiCode(std::uint32_t error, std::uint32_t detail = 0) {
  return MakeCode(kKindSelfTerminated, 0, error, detail);
}
constexpr std::uint32_t ThreadStartCode(std::uint32_t thread, std::uint32_t detail) {
  return MakeCode(kKindSelfTerminated, thread, kErrThreads, detail);
}

}  // namespace

CommsCore::CommsCore(Platform& platform) : platform_(platform) {}

CommsCore::CommsCore(std::unique_ptr<Platform> platform)
    : owned_platform_(std::move(platform)), platform_(*owned_platform_) {}

CommsCore::~CommsCore() {
  Close();
}

std::uint32_t CommsCore::Open(std::uint64_t baud_rate, std::uint8_t tx_queue_count,
                              std::uint8_t rx_queue_count, std::uint8_t* own_address,
                              std::uint8_t* rx_filter) {
  std::lock_guard<std::mutex> turn(lifecycle_);
  if (state_.load() != State::kClosed) return kCodeAlreadyOpen;
  state_.store(State::kOpening);
  const std::uint32_t code =
      OpenLocked(baud_rate, tx_queue_count, rx_queue_count, own_address, rx_filter);
  state_.store(code == kCodeOk ? State::kOpen : State::kClosed);
  return code;
}

std::uint32_t CommsCore::OpenLocked(std::uint64_t baud_rate, std::uint8_t tx_queue_count,
                                    std::uint8_t rx_queue_count, std::uint8_t* own_address,
                                    std::uint8_t* rx_filter) {
  std::uint32_t code = OpenPort(baud_rate);
  if (code == kCodeOk) code = AllocateArgs();
  if (code == kCodeOk) code = CreateQueues(tx_queue_count, rx_queue_count);
  if (code == kCodeOk) code = CreateEventsAndLocks(own_address, rx_filter);
  if (code == kCodeOk) code = StartWorkers();
  if (code == kCodeOk) code = StartWatchdog();
  if (code == kCodeOk) code = CreateClosingEvent();
  if (code != kCodeOk) Release();
  return code;
}

std::uint32_t CommsCore::OpenPort(std::uint64_t baud_rate) {
  if (OsError e = platform_.OpenSerial(kPortName, &port_)) return ApiCode(kErrComPort, e);
  SerialSettings settings;
  if (OsError e = platform_.GetSerialSettings(port_, &settings)) return ApiCode(kErrComPort, e);
  // A rate past 32 bits cannot be a serial rate; the platform refuses the all-ones value.
  settings.baud_rate = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(baud_rate, std::numeric_limits<std::uint32_t>::max()));
  settings.byte_size = 8;
  settings.parity = 0;
  settings.stop_bits = 0;
  settings.parity_check = false;
  settings.null_stripping = false;
  settings.dtr_enable = true;
  if (OsError e = platform_.SetSerialSettings(port_, settings)) return ApiCode(kErrComPort, e);
  // Reads return at once with whatever has arrived; writes return when all is written.
  const SerialTimeouts timeouts{0xFFFFFFFFu, 0, 0, 0, 0};
  if (OsError e = platform_.SetSerialTimeouts(port_, timeouts)) return ApiCode(kErrComPort, e);
  return kCodeOk;
}

std::uint32_t CommsCore::AllocateArgs() {
  thread_args_ = new (std::nothrow) ThreadArgs;
  watchdog_args_ = new (std::nothrow) WatchdogArgs;
  if (thread_args_ == nullptr || watchdog_args_ == nullptr) return ApiCode(kErrNoMemory);
  return kCodeOk;
}

std::uint32_t CommsCore::CreateQueues(std::uint8_t tx_queue_count, std::uint8_t rx_queue_count) {
  for (std::uint32_t q = 0; q < kQueueCount; ++q) {
    const QueueShape shape = QueueShapeFor(q, tx_queue_count, rx_queue_count);
    queues_[q].reset(new (std::nothrow) MsgQueue(platform_));
    if (queues_[q] == nullptr) return ApiCode(kErrQueues, kQueueTooLarge);
    if (std::uint32_t s = queues_[q]->Init(shape.records, shape.max_record)) {
      return ApiCode(kErrQueues, s);
    }
  }
  return kCodeOk;
}

std::uint32_t CommsCore::CreateEventsAndLocks(std::uint8_t* own_address, std::uint8_t* rx_filter) {
  for (std::uint32_t k = 0; k < events_.size(); ++k) {
    const bool manual_reset = k != 0;  // [0] is the auto-reset frame event
    if (OsError e = platform_.CreateEvent(manual_reset, false, &events_[k])) {
      return ApiCode(kErrEvents, e);
    }
  }
  if (OsError e = platform_.CreateLock(&filter_lock_)) return ApiCode(kErrNoMemory, e);
  if (OsError e = platform_.CreateLock(&session_lock_)) return ApiCode(kErrNoMemory, e);
  {
    LockGuard guard(platform_, filter_lock_);
    address_ = {0, 0xFF};
  }
  {
    LockGuard guard(platform_, session_lock_);
    session_ = {kNoSessionPeer, kNoSessionPeer};
  }
  if (own_address != nullptr) *own_address = 0;
  if (rx_filter != nullptr) *rx_filter = 0xFF;
  return kCodeOk;
}

std::uint32_t CommsCore::StartThread(std::uint32_t k, ThreadRoutine routine, void* args,
                                     EventHandle startup_event) {
  if (OsError e = platform_.CreateThread(routine, args, &threads_[k])) {
    return ThreadStartCode(k, e);
  }
  const WaitResult started = platform_.WaitEvent(startup_event, kThreadStartTimeoutMs);
  if (started.status == kWaitSignalled) return kCodeOk;
  return ThreadStartCode(k, started.status == kWaitTimeout ? kWaitTimeout : started.error);
}

std::uint32_t CommsCore::StartWorkers() {
  ThreadArgs& args = *thread_args_;
  args.platform = &platform_;
  args.frame_event = events_[0];
  args.port = port_;
  for (std::uint32_t q = 0; q < kQueueCount; ++q) args.queues[q] = queues_[q].get();
  args.filter_lock = filter_lock_;
  args.address = &address_;
  args.session_lock = session_lock_;
  args.session = &session_;
  if (OsError e = platform_.CreateEvent(false, false, &args.startup_event)) {
    return ApiCode(kErrThreadArgs, e);
  }
  // The workers share one argument block, so each is confirmed before the next is created.
  for (std::uint32_t k = kThreadMainTx; k <= kThreadTpRx; ++k) {
    args.stop_event = events_[k];
    if (std::uint32_t code = StartThread(k, kRoutines[k], &args, args.startup_event)) return code;
  }
  if (OsError e = platform_.SetThreadTimeCritical(threads_[kThreadSerialTx])) {
    return ThreadStartCode(kThreadSerialTx, e);
  }
  platform_.CloseEvent(args.startup_event);
  delete thread_args_;
  thread_args_ = nullptr;
  return kCodeOk;
}

std::uint32_t CommsCore::StartWatchdog() {
  WatchdogArgs& args = *watchdog_args_;
  args.platform = &platform_;
  args.stop_event = events_[1];  // shared with the main transmit thread
  args.frame_event = events_[0];
  for (std::uint32_t k = kThreadMainTx; k <= kThreadTpRx; ++k) args.workers[k - 1] = threads_[k];
  args.status_queue = queues_[kStatusQueue].get();
  args.host_rx_queue = queues_[kHostRxQueue].get();
  args.serial_tx_queue = queues_[kSerialTxQueue].get();
  if (platform_.CreateEvent(true, false, &args.startup_event) != 0) {
    return ApiCode(kErrThreadArgs);
  }
  if (std::uint32_t code =
          StartThread(kThreadWatchdog, WatchdogThread, &args, args.startup_event)) {
    return code;
  }
  platform_.CloseEvent(args.startup_event);
  delete watchdog_args_;
  watchdog_args_ = nullptr;
  return kCodeOk;
}

std::uint32_t CommsCore::CreateClosingEvent() {
  if (OsError e = platform_.CreateEvent(true, false, &closing_event_)) {
    return ApiCode(kErrEvents, e);
  }
  return kCodeOk;
}

std::uint32_t CommsCore::Close() {
  std::lock_guard<std::mutex> turn(lifecycle_);
  if (state_.load() != State::kOpen) return kCodeClosed;
  state_.store(State::kClosing);
  // No call is admitted from here on; those admitted return promptly once woken, so the
  // wait below is short. A failed set leaves blocked callers to their own time-outs.
  (void)platform_.SetEvent(closing_event_);
  while (calls_.load() != 0) (void)platform_.Sleep(kCallDrainPollMs);
  Release();
  state_.store(State::kClosed);
  return kCodeOk;
}

// Stops the threads, then frees the argument blocks, locks, events, queues and the port, in
// that order. Safe on a
// partly built core: it is also how a failing Open gives back what it acquired.
void CommsCore::Release() {
  // Worker k listens on events[k], the watchdog on events[1]. Setting events[k + 1] while
  // waiting for thread k asks the next thread early, so the threads wind down together. A
  // thread's own event is set again before it is waited for: when Open failed part way, the
  // thread before it may not exist to have asked it. A thread that cannot be asked is
  // terminated.
  auto ask_to_stop = [this](std::uint32_t e) {
    return events_[e] != nullptr && platform_.SetEvent(events_[e]) == 0;
  };
  for (std::uint32_t k = 0; k < kThreadCount; ++k) {
    if (threads_[k] == nullptr) continue;
    const bool asked = ask_to_stop(k == kThreadWatchdog ? 1 : k);
    if (k + 1 < events_.size()) ask_to_stop(k + 1);
    if (!asked) platform_.TerminateThread(threads_[k], kTerminatedByParentCode);
    if (platform_.WaitThread(threads_[k], kThreadStopTimeoutMs).status != kWaitSignalled) {
      platform_.TerminateThread(threads_[k], kTerminatedByParentCode);
    }
    platform_.CloseThread(threads_[k]);
    threads_[k] = nullptr;
  }

  // A thread whose start Open stopped waiting for may not have copied its argument block
  // yet, so the blocks go only once every thread has ended.
  if (watchdog_args_ != nullptr) {
    if (watchdog_args_->startup_event != nullptr)
      platform_.CloseEvent(watchdog_args_->startup_event);
    delete watchdog_args_;
    watchdog_args_ = nullptr;
  }
  if (thread_args_ != nullptr) {
    if (thread_args_->startup_event != nullptr) platform_.CloseEvent(thread_args_->startup_event);
    delete thread_args_;
    thread_args_ = nullptr;
  }

  if (filter_lock_ != nullptr) {
    {
      LockGuard guard(platform_, filter_lock_);
      address_ = {0, 0};
    }
    platform_.DeleteLock(filter_lock_);
    filter_lock_ = nullptr;
  } else {
    address_ = {0, 0};
  }
  if (session_lock_ != nullptr) {
    {
      LockGuard guard(platform_, session_lock_);
      session_ = {kNoSessionPeer, kNoSessionPeer};
    }
    platform_.DeleteLock(session_lock_);
    session_lock_ = nullptr;
  } else {
    session_ = {kNoSessionPeer, kNoSessionPeer};
  }

  for (EventHandle& event : events_) {
    if (event != nullptr) platform_.CloseEvent(event);
    event = nullptr;
  }
  if (closing_event_ != nullptr) platform_.CloseEvent(closing_event_);
  closing_event_ = nullptr;

  for (std::unique_ptr<MsgQueue>& queue : queues_) {
    if (queue == nullptr) continue;
    queue->Close();
    queue.reset();
  }

  if (port_ != nullptr) {
    platform_.CloseSerial(port_);
    port_ = nullptr;
  }
}

std::uint32_t CommsCore::HostQueueResult(std::uint32_t status) const {
  // A wait cut short by Close reads as a time-out; the caller learns the link closed.
  if (status == kQueueTimeout && state_.load() != State::kOpen) return kCodeClosed;
  return status;
}

std::uint32_t CommsCore::SetRxFilter(std::uint8_t filter) {
  const Call call(*this);
  if (!call.admitted()) return kCodeClosed;
  LockGuard guard(platform_, filter_lock_);
  address_.rx_filter = filter;
  return kCodeOk;
}

std::uint32_t CommsCore::GetRxFilter(std::uint8_t* filter) {
  const Call call(*this);
  if (!call.admitted()) return kCodeClosed;
  if (filter == nullptr) return ApiCode(kErrUnknown);
  LockGuard guard(platform_, filter_lock_);
  *filter = address_.rx_filter;
  return kCodeOk;
}

std::uint32_t CommsCore::WriteMessage(const void* message, std::uint64_t message_size,
                                      std::uint32_t timeout_ms) {
  if (message == nullptr) return kQueueTooLarge;
  std::size_t max_length = 0;
  if (message_size == kHostShortSize) {
    max_length = kHostShortData;
  } else if (message_size == kHostLongSize) {
    max_length = kHostLongMaxLength;
  } else {
    return kQueueTooLarge;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(message);
  const HostMessageHeader header = HostHeaderFromExported(bytes);
  const std::uint16_t length = header.length.get();
  // A length past the message's own data would read beyond the caller's buffer and overflow
  // the transmit thread's record: refuse it before anything is queued.
  if (length > max_length) return kQueueTooLarge;
  const Call call(*this);
  if (!call.admitted()) return kCodeClosed;
  // Once a thread on the message's road has ended, nothing will ever carry it to the wire:
  // refuse it with that thread's exit code rather than report a message as sent that vanishes.
  if (const std::uint32_t ended = EndedOnRoad(FitsOneFrame(length))) return ended;
  const WaitTarget wake[] = {{closing_event_, nullptr}};
  const auto size = static_cast<std::uint32_t>(kHostHeaderSize + length);
  if constexpr (std::endian::native == std::endian::little) {
    // The exported record is already the library's form.
    return HostQueueResult(queues_[kHostTxQueue]->Write(message, size, timeout_ms, nullptr, wake));
  } else {
    LongHostMessage carried;
    carried.header = header;
    std::memcpy(carried.data, bytes + kHostHeaderSize, length);
    return HostQueueResult(
        queues_[kHostTxQueue]->Write(carried.bytes(), size, timeout_ms, nullptr, wake));
  }
}

std::uint32_t CommsCore::EndedOnRoad(bool one_frame) {
  static constexpr ThreadId kOneFrameRoad[] = {kThreadMainTx, kThreadSerialTx};
  static constexpr ThreadId kMultipacketRoad[] = {kThreadMainTx, kThreadTpTx, kThreadSerialTx};
  const std::span<const ThreadId> road = one_frame ? std::span<const ThreadId>(kOneFrameRoad)
                                                   : std::span<const ThreadId>(kMultipacketRoad);
  for (const ThreadId k : road) {
    std::uint32_t exit_code = 0;
    if (platform_.GetThreadExitCode(threads_[k], &exit_code) != 0) return ApiCode(kErrUnknown);
    if (exit_code != kStillActive) return exit_code;
  }
  return 0;
}

std::uint32_t CommsCore::ReadMessage(zrccc_host_comms_object* message, std::uint32_t timeout_ms) {
  const Call call(*this);
  if (!call.admitted()) return kCodeClosed;
  std::uint32_t watchdog_code = 0;
  if (platform_.GetThreadExitCode(threads_[kThreadWatchdog], &watchdog_code) != 0) {
    return ApiCode(kErrUnknown);
  }
  if (watchdog_code != kStillActive) return watchdog_code;
  if (message == nullptr) return ApiCode(kErrUnknown);
  std::uint32_t length = 0;
  const WaitTarget wake[] = {{closing_event_, nullptr}};
  const std::uint32_t status = HostQueueResult(
      queues_[kHostRxQueue]->Read(message, kHostShortSize, &length, timeout_ms, nullptr, wake));
  // Every writer of the queue posts a whole header; it leaves in the host's byte order.
  if (status == kQueueOk && length >= kHostHeaderSize) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(message);
    HostMessageHeader header;
    std::memcpy(&header, bytes, sizeof header);
    StoreHostHeaderExported(header, bytes);
  }
  return status;
}

std::uint32_t CommsCore::FlushQueues(std::uint8_t flags) {
  const Call call(*this);
  if (!call.admitted()) return kCodeClosed;
  for (const FlushFlag& f : kFlushOrder) {
    if ((flags & f.bit) == 0) continue;
    if (queues_[f.queue]->Flush() != kQueueOk) return kQueueClosed;
  }
  return kCodeOk;
}

std::uint32_t CommsCore::CleanComms() {
  const Call call(*this);
  if (!call.admitted()) return kCodeClosed;
  const std::uint32_t flushed = FlushQueues(0xFF);
  if (flushed == kCodeClosed) return kCodeClosed;
  return flushed == kCodeOk ? kCodeOk : kQueueClosed;
}

std::uint32_t CommsCore::GetReturnCode(int is_api, std::uint32_t code,
                                       zrccc_return_code_object* out) {
  if (out != nullptr) DecodeReturnCode(platform_, is_api, code, out);
  return kCodeOk;
}

SessionBytes CommsCore::session_for_test() {
  if (session_lock_ == nullptr) return session_;
  LockGuard guard(platform_, session_lock_);
  return session_;
}

void CommsCore::set_own_address_for_test(std::uint8_t address) {
  if (filter_lock_ == nullptr) return;
  LockGuard guard(platform_, filter_lock_);
  address_.own_address = address;
}

}  // namespace zrccc
