#pragma once
/// The blocks through which Open hands handles, queues and shared bytes to the threads.
/// Every thread copies what it needs into its own variables before it sets its start-up
/// event; Open changes and frees the blocks afterwards.

#include <array>
#include <cstdint>

#include "contracts/shared_bytes.h"
#include "platform/platform.h"

namespace zrccc {

class MsgQueue;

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
