// Thread 6: receives connection-mode transfers addressed to this node. The transfer logic is
// TpRxSession; DriveSession owns the loop, the claim's release and the exit; this file does
// the queue work of each step.

#include <cstdint>
#include <span>

#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "queue/msg_queue.h"
#include "transport/tp_frames.h"
#include "transport/tp_rx_session.h"
#include "transport/tp_thread.h"
#include "transport/tp_wait.h"

namespace zrccc {

std::uint32_t TpReceiveThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  MsgQueue& can_rx_queue = *args.queues[kCanRxQueue];
  MsgQueue& serial_tx_queue = *args.queues[kSerialTxQueue];
  MsgQueue& frame_queue = *args.queues[kTpRxQueue];
  const LockHandle session_lock = args.session_lock;
  SessionBytes& session = *args.session;

  TpRxSession rx;
  AnswerWait answer_wait;
  using Step = TpRxSession::Step;
  auto perform = [&](const TpRxSession::Action& action) -> TpRxSession::Action {
    switch (action.step) {
      case Step::kIdle:
      case Step::kReadFrame: {
        // Between transfers the thread waits as every idle worker does, and the stop event
        // cuts the wait short; inside a transfer it is not looked at.
        std::uint32_t timeout_ms = kIdleReadTimeoutMs;
        if (action.step == Step::kReadFrame) {
          const MonotonicTime now = platform.Now();
          if (!action.continues_wait) answer_wait.Start(now, action.timeout_ms);
          timeout_ms = answer_wait.LeftMs(now);
        }
        const WaitTarget stop[] = {{stop_event, nullptr}};
        const std::span<const WaitTarget> wake = action.step == Step::kIdle
                                                     ? std::span<const WaitTarget>(stop)
                                                     : std::span<const WaitTarget>();
        std::uint32_t got = 0;
        OsError read_error = 0;
        const std::uint32_t status =
            frame_queue.Read(rx.incoming().bytes(), static_cast<std::uint32_t>(kMaxRecordSize),
                             &got, timeout_ms, &read_error, wake);
        return rx.OnFrameRead(status, read_error, got);
      }
      case Step::kAdmit: {
        LockGuard hold(platform, session_lock);
        return rx.AdmitLocked(session);
      }
      case Step::kWriteFrame:
        return rx.OnFrameWritten(
            WriteWithRetries(serial_tx_queue, rx.outgoing().bytes(), kTpFrameWireSize));
      case Step::kDeliver:
        return rx.OnRecordWritten(
            WriteWithRetries(can_rx_queue, rx.transfer().bytes(),
                             static_cast<std::uint32_t>(rx.transfer().wire_size())));
      case Step::kPostReport:
        return rx.OnRecordWritten(WriteWithRetries(
            status_queue, rx.transfer().bytes(),
            static_cast<std::uint32_t>(rx.transfer().wire_size()), kStatusWriteTimeoutMs));
      case Step::kRelease:
      case Step::kEndThread:
        break;  // DriveSession's own steps
    }
    return action;
  };
  return DriveSession(args, kThreadTpRx, &SessionBytes::rx_session_peer, rx, perform);
}

}  // namespace zrccc
