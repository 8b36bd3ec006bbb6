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

/// Two shared bytes guarded by one critical section: own_address and rx_filter under
/// filter_lock, tx_session_peer and rx_session_peer under session_lock.
struct SharedPair {
  std::uint8_t first;
  std::uint8_t second;
};

struct ThreadArgs {
  Platform* platform = nullptr;
  EventHandle startup_event = nullptr;  // set by the thread once it has copied this block
  EventHandle stop_event = nullptr;
  EventHandle frame_event = nullptr;  // set by the serial receive thread per accepted frame
  PortHandle port = nullptr;
  std::array<MsgQueue*, kQueueCount> queues{};
  LockHandle filter_lock = nullptr;
  SharedPair* address = nullptr;  // first: own_address, second: rx_filter
  LockHandle session_lock = nullptr;
  SharedPair* session = nullptr;  // first: tx_session_peer, second: rx_session_peer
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
