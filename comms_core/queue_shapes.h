#pragma once
/// The shape of each of the eight queues, by queue number: how many records of the largest
/// size its ring holds. Open builds the queues from this table; test rigs build theirs from
/// it too, so that a rig's queues fill exactly when the library's would.

#include <algorithm>
#include <array>
#include <cstdint>

#include "contracts/records.h"
#include "contracts/thread_args.h"

namespace zrccc {

struct QueueShape {
  std::uint32_t records;
  std::uint32_t max_record;  // the size the ring is sized by (not a limit on what it takes)
};

/// Queue 1 holds at least this many records, whatever count Open is given.
inline constexpr std::uint32_t kMinHostTxRecords = 12;

/// Queues 1 and 2 take their counts from Open (see QueueShapeFor); the other counts are fixed.
inline constexpr std::array<QueueShape, kQueueCount> kQueueShapes = {{
    {16, kMaxRecordSize},                 // 0 StatusQueue
    {kMinHostTxRecords, kHostShortSize},  // 1 HostTxQueue: sized for short messages
    {0, kHostShortSize},                  // 2 HostRxQueue
    {16, kMaxRecordSize},                 // 3 CanRxQueue
    {64, kMaxRecordSize},                 // 4 SerialTxQueue
    {16, kMaxRecordSize},                 // 5 TpTxControlQueue
    {11, kMaxRecordSize},                 // 6 TpTxQueue: sized for short records
    {8, kMaxRecordSize},                  // 7 TpRxQueue
}};

/// The shape of queue `q` for the transmit and receive counts given to Open.
constexpr QueueShape QueueShapeFor(std::uint32_t q, std::uint8_t tx_queue_count,
                                   std::uint8_t rx_queue_count) {
  QueueShape shape = kQueueShapes[q];
  if (q == kHostTxQueue) shape.records = std::max<std::uint32_t>(tx_queue_count, kMinHostTxRecords);
  if (q == kHostRxQueue) shape.records = rx_queue_count;
  return shape;
}

}  // namespace zrccc
