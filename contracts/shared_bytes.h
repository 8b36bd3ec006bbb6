#pragma once
/// Names shared by the threads and the pure modules: the eight queues by number, and the
/// bytes the threads share. Nothing here touches the operating system or the thread plumbing.

#include <cstdint>

namespace zrccc {

enum QueueId : std::uint32_t {
  kStatusQueue = 0,
  kHostTxQueue = 1,
  kHostRxQueue = 2,
  kCanRxQueue = 3,
  kSerialTxQueue = 4,
  kTpTxControlQueue = 5,
  kTpTxQueue = 6,
  kTpRxQueue = 7,
};
inline constexpr std::uint32_t kQueueCount = 8;

/// The bytes the threads share, each pair under its own critical section and handed to the
/// threads as one pointer to the pair.
/// Under filter_lock: this node's source address, and the mask for frames addressed to others.
struct AddressBytes {
  std::uint8_t own_address;
  std::uint8_t rx_filter;
};
/// Under session_lock: the peer of the multipacket transfer being sent and of the one being
/// received, kNoSessionPeer (0xFF) when none.
struct SessionBytes {
  std::uint8_t tx_session_peer;
  std::uint8_t rx_session_peer;
};

}  // namespace zrccc
