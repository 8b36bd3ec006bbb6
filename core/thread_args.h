#pragma once
/// The blocks through which Open hands handles, queues and shared bytes to the threads.
/// Every thread copies what it needs into its own variables before it sets its start-up
/// event; Open changes and frees the blocks afterwards.

#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace zrccc {

class MsgQueue;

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

struct ThreadArgs {
  Platform* platform = nullptr;
  EventHandle startup_event = nullptr;  // set by the thread once it has copied this block
  EventHandle stop_event = nullptr;
  EventHandle frame_event = nullptr;  // set by the serial receive thread per accepted frame
  PortHandle port = nullptr;
  std::array<MsgQueue*, kQueueCount> queues{};
  LockHandle filter_lock = nullptr;
  AddressBytes* address = nullptr;
  LockHandle session_lock = nullptr;
  SessionBytes* session = nullptr;
};

struct WatchdogArgs {
  Platform* platform = nullptr;
  EventHandle startup_event = nullptr;
  EventHandle stop_event = nullptr;  // shared with the main transmit thread
  EventHandle frame_event = nullptr;
  std::array<ThreadHandle, 6> workers{};  // threads 1 to 6
  MsgQueue* status_queue = nullptr;       // queue 0
  MsgQueue* host_rx_queue = nullptr;      // queue 2
  MsgQueue* serial_tx_queue = nullptr;    // queue 4
};

/// Thread routines; `arg` points at a ThreadArgs (workers) or WatchdogArgs (watchdog).
/// Each returns its exit code.
std::uint32_t WatchdogThread(void* arg);
std::uint32_t MainTransmitThread(void* arg);
std::uint32_t MainReceiveThread(void* arg);
std::uint32_t SerialTransmitThread(void* arg);
std::uint32_t SerialReceiveThread(void* arg);
std::uint32_t TpTransmitThread(void* arg);
std::uint32_t TpReceiveThread(void* arg);

}  // namespace zrccc
