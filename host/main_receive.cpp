// Main receive thread (thread 2): records from the CAN receive queue become host messages in
// the host receive queue.

#include <cstdint>
#include <span>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"
#include "host/conversions.h"
#include "host/records.h"

namespace zrccc {

std::uint32_t MainReceiveThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  MsgQueue& host_rx_queue = *args.queues[kHostRxQueue];
  MsgQueue& can_rx_queue = *args.queues[kCanRxQueue];
  if (OsError e = platform.SetEvent(args.startup_event)) {
    return StartUpFailureCode(kThreadMainRx, e);
  }

  CanRecord record{};
  HostMessage message{};
  std::uint32_t error = kErrNone;
  std::uint32_t detail = 0;
  for (;;) {
    const AwaitResult next =
        AwaitRecord(platform, stop_event, can_rx_queue, record.bytes(), sizeof record);
    if (next.what == Await::kNothing) continue;
    if (next.what == Await::kEnd) {
      error = next.error;
      detail = next.detail;
      break;
    }
    const std::uint32_t received = next.length;
    SettleRecordLength(record, received);

    HostMessageFromRecord(std::span<const std::uint8_t>(record.bytes(), record.wire_size()),
                          message);
    const QueueFailure f = WriteWithRetries(host_rx_queue, message.bytes(),
                                            static_cast<std::uint32_t>(message.wire_size()));
    if (f.failed) {
      error = kErrQueueWrite;
      detail = f.detail;
      break;
    }
  }

  if (error == kErrNone) return StoppedCode(kThreadMainRx);
  const std::uint32_t exit_code = FailureCode(kThreadMainRx, error, detail);
  // Without the host receive queue the watchdog has nowhere to report to.
  if (status_queue.IsClosed() || host_rx_queue.IsClosed()) return exit_code;
  record.header.code.set(exit_code);
  if (error != kErrQueueWrite) {
    record.header.length.set(0);
    record.data[0] = 0;
    record.data[1] = 0;
  }
  PostFinalStatus(status_queue, record.bytes(), static_cast<std::uint32_t>(record.wire_size()));
  return exit_code;
}

}  // namespace zrccc
