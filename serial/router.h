#pragma once
/// Where the serial receive thread puts a frame from the bus. Pure decision over the frame and
/// four shared bytes; no locks, no I/O. The caller copies the bytes under their locks, taking
/// `filter_lock` only when RouteNeedsAddress and `session_lock` only when RouteNeedsSession,
/// never both at once, and asks again before every write attempt.
///
/// Tests, in order:
///   pf >= 240 (PDU2, ps is a group extension)          -> CAN receive queue
///   ps == own_address (addressed to this node):
///     pf 0xEB (TP.DT)                                   -> transport receive queue
///     pf 0xEC (TP.CM), control byte data[0]:
///       17 CTS, 19 EOMA                                 -> transport transmit control queue
///       255 abort from tx_session_peer                  -> transport transmit control queue
///       16 RTS, 32 BAM                                  -> transport receive queue
///       255 abort from rx_session_peer                  -> transport receive queue
///       anything else, or no data byte at all           -> dropped
///     any other pf                                      -> CAN receive queue
///   ps != own_address: CAN receive queue when ps & rx_filter != 0, else dropped
///
/// Transport frames for other nodes are ordinary frames here: the filter alone decides.

#include <cstdint>
#include <span>

#include "contracts/records.h"
#include "contracts/shared_bytes.h"

namespace zrccc {

enum class RouteTarget : std::uint8_t { kDrop, kCanRx, kTpTxControl, kTpRx };

/// The shared bytes a decision reads; see contracts/thread_args.h for their locks.
struct RouteBytes {
  std::uint8_t own_address;
  std::uint8_t rx_filter;
  std::uint8_t tx_session_peer;
  std::uint8_t rx_session_peer;
};

/// False for PDU2 frames, which are accepted without looking at any shared byte.
constexpr bool RouteNeedsAddress(const CanRecordHeader& header) {
  return header.pf < kPfFirstPdu2;
}

/// True for a TP.CM frame addressed to `own_address`: only those read the session peers.
constexpr bool RouteNeedsSession(const CanRecordHeader& header, std::uint8_t own_address) {
  return header.pf == kPfTpConnection && header.ps == own_address;
}

/// `data` holds the frame's data bytes (its `length` of them).
RouteTarget RouteFrame(const CanRecordHeader& header, std::span<const std::uint8_t> data,
                       const RouteBytes& bytes);

/// The queue a target names; kDrop names none and must not be passed.
QueueId QueueFor(RouteTarget target);

}  // namespace zrccc
