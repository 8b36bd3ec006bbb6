// Serial transmit thread (thread 3): the port's only writer. One record from the serial
// transmit queue in, one serial frame out, in queue order; the records waiting at one moment
// go out as one burst, with one port write.

#include <array>
#include <cstdint>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "serial/codec.h"

namespace zrccc {
namespace {

/// Records encoded into one port write at most: 64 frames of up to 34 bytes.
constexpr std::size_t kBurstRecords = 64;

}  // namespace

std::uint32_t SerialTransmitThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  const PortHandle port = args.port;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  MsgQueue& serial_tx_queue = *args.queues[kSerialTxQueue];

  // The records of one burst and their frames, written with one port write. The status
  // record of a failed write is the record whose frame the write did not finish.
  std::array<CanRecord, kBurstRecords> burst{};
  std::array<std::uint8_t, kBurstRecords * kMaxFrameSize> frames{};
  std::array<std::uint32_t, kBurstRecords> frame_end{};  // offset past each frame in `frames`
  CanRecord* unsent = &burst[0];
  // Kept for the thread's life: data bytes past a frame's length keep what an earlier frame
  // left there, which receivers ignore.
  Payload payload{};

  auto transmit = [&]() -> WorkerEnd {
    for (;;) {
      const AwaitResult first =
          AwaitRecord(platform, stop_event, serial_tx_queue, burst[0].bytes(), sizeof burst[0]);
      if (first.what == Await::kNothing) continue;
      if (first.what == Await::kEnd) return {first.error, first.detail};

      // Everything already waiting joins the burst, in queue order; a read that fails ends
      // the thread once the records before it have gone out.
      WorkerEnd end;
      std::size_t count = 0;
      std::uint32_t bytes = 0;
      std::uint32_t received = first.length;
      for (;;) {
        CanRecord& r = burst[count];
        // Settled, the record is what a failed write's status record forwards. A record of
        // more than 8 data bytes goes out with its first 8.
        (void)Settle(r, received);
        PayloadFromRecord(r.header, r.data, payload);
        bytes += static_cast<std::uint32_t>(EncodeFrame(
            payload, std::span<std::uint8_t, kMaxFrameSize>(frames.data() + bytes, kMaxFrameSize)));
        frame_end[count++] = bytes;
        if (count == burst.size()) break;
        OsError read_error = 0;
        const std::uint32_t status = serial_tx_queue.Read(burst[count].bytes(), sizeof burst[count],
                                                          &received, 0, &read_error);
        if (status == kQueueTimeout) break;
        if (const QueueFailure f = ReadFailure(status, read_error); f.failed) {
          end = {kErrQueueRead, f.detail};
          break;
        }
      }

      std::uint32_t written = 0;
      if (OsError e = platform.WriteSerial(port, frames.data(), bytes, &written)) {
        std::size_t failed = 0;
        while (failed + 1 < count && frame_end[failed] <= written) ++failed;
        unsent = &burst[failed];
        return {kErrComPort, e};
      }
      if (end.error != kErrNone) return end;
    }
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd end) {
    // A failed port write leaves the record whose frame did not go out.
    PostFinalStatus(status_queue, FinalStatus(*unsent, exit_code, end.error == kErrComPort));
  };
  return RunWorker(platform, args.startup_event, kThreadSerialTx, transmit, finish);
}

}  // namespace zrccc
