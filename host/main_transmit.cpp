// Main transmit thread (thread 1): host messages from the host transmit queue become records
// for the serial transmit queue (one CAN frame, at most 8 data bytes) or the multipacket
// transmit queue (longer).

#include <algorithm>
#include <cstdint>
#include <span>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "host/conversions.h"

namespace zrccc {

std::uint32_t MainTransmitThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  MsgQueue& host_tx_queue = *args.queues[kHostTxQueue];
  MsgQueue& serial_tx_queue = *args.queues[kSerialTxQueue];
  MsgQueue& tp_tx_queue = *args.queues[kTpTxQueue];
  const LockHandle filter_lock = args.filter_lock;
  const AddressBytes* const address = args.address;

  LongHostMessage message{};
  LongCanRecord record{};
  auto send = [&](std::uint32_t received) {
    std::uint8_t own_address = 0;
    {
      LockGuard hold(platform, filter_lock);
      own_address = address->own_address;
    }
    RecordFromHostMessage(std::span<const std::uint8_t>(message.bytes(), received), own_address,
                          record);
    MsgQueue& target = record.header.length.get() <= kMaxFrameData ? serial_tx_queue : tp_tx_queue;
    return EndIfFailed(
        WriteWithRetries(target, record.bytes(), static_cast<std::uint32_t>(record.wire_size())));
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd end) {
    // A failed write leaves the record that did not go on.
    PostFinalStatus(status_queue, FinalStatus(record, exit_code, end.error == kErrQueueWrite));
  };
  return RunWorker(
      platform, args.startup_event, kThreadMainTx,
      [&] {
        return ServeQueue(platform, stop_event, host_tx_queue, message.bytes(), sizeof message,
                          send);
      },
      finish);
}

}  // namespace zrccc
