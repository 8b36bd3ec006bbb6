// Serial transmit thread (thread 3): the port's only writer. One record from the serial
// transmit queue in, one serial frame out, in queue order.

#include <array>
#include <cstdint>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"
#include "host/conversions.h"
#include "host/records.h"
#include "serial/codec.h"

namespace zrccc {

std::uint32_t SerialTransmitThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  const PortHandle port = args.port;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  MsgQueue& serial_tx_queue = *args.queues[kSerialTxQueue];
  if (OsError e = platform.SetEvent(args.startup_event)) {
    return StartUpFailureCode(kThreadSerialTx, e);
  }

  CanRecord record{};
  // Kept for the thread's life: data bytes past a frame's length keep what an earlier frame
  // left there, which receivers ignore.
  Payload payload{};
  std::array<std::uint8_t, kMaxFrameSize> frame{};
  std::uint32_t error = kErrNone;
  std::uint32_t detail = 0;
  for (;;) {
    const AwaitResult next =
        AwaitRecord(platform, stop_event, serial_tx_queue, record.bytes(), sizeof record);
    if (next.what == Await::kNothing) continue;
    if (next.what == Await::kEnd) {
      error = next.error;
      detail = next.detail;
      break;
    }
    const std::uint32_t received = next.length;
    SettleRecordLength(record, received);

    // A record of more than 8 data bytes goes out with its first 8.
    PayloadFromRecord(record.header, record.data, payload);
    const std::size_t size = EncodeFrame(payload, frame);
    std::uint32_t written = 0;
    if (OsError e =
            platform.WriteSerial(port, frame.data(), static_cast<std::uint32_t>(size), &written)) {
      error = kErrComPort;
      detail = e;
      break;
    }
  }

  if (error == kErrNone) return StoppedCode(kThreadSerialTx);
  const std::uint32_t exit_code = FailureCode(kThreadSerialTx, error, detail);
  record.header.code.set(exit_code);
  if (error != kErrComPort) {
    record.header.length.set(0);
    record.data[0] = 0;
    record.data[1] = 0;
  }
  PostFinalStatus(status_queue, record.bytes(), static_cast<std::uint32_t>(record.wire_size()));
  return exit_code;
}

}  // namespace zrccc
