// Main receive thread (thread 2): records from the CAN receive queue become host messages in
// the host receive queue.

#include <cstdint>
#include <span>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "host/conversions.h"

namespace zrccc {

std::uint32_t MainReceiveThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  MsgQueue& host_rx_queue = *args.queues[kHostRxQueue];
  MsgQueue& can_rx_queue = *args.queues[kCanRxQueue];

  CanRecord record{};
  HostMessage message{};
  auto deliver = [&](std::uint32_t received) {
    // Settled, the record is what a failed write's status record forwards.
    (void)Settle(record, received);
    HostMessageFromRecord(std::span<const std::uint8_t>(record.bytes(), record.wire_size()),
                          message);
    return EndIfFailed(WriteWithRetries(host_rx_queue, message.bytes(),
                                        static_cast<std::uint32_t>(message.wire_size())));
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd end) {
    // Without the host receive queue the watchdog has nowhere to report to.
    if (status_queue.IsClosed() || host_rx_queue.IsClosed()) return;
    // A failed write leaves the record as it was read.
    PostFinalStatus(status_queue, FinalStatus(record, exit_code, end.error == kErrQueueWrite));
  };
  return RunWorker(
      platform, args.startup_event, kThreadMainRx,
      [&] {
        return ServeQueue(platform, stop_event, can_rx_queue, record.bytes(), sizeof record,
                          deliver);
      },
      finish);
}

}  // namespace zrccc
