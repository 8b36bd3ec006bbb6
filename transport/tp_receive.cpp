// Thread 6: receives connection-mode transfers addressed to this node. The transfer logic is
// TpRxSession; this loop owns the queues, the session claim and the exit.

#include <cstdint>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"
#include "queue/msg_queue.h"
#include "transport/tp_frames.h"
#include "transport/tp_rx_session.h"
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
  auto receive = [&]() -> WorkerEnd {
    {
      LockGuard hold(platform, session_lock);
      session.rx_session_peer = kNoSessionPeer;
    }
    TpRxSession::Action action{TpRxSession::Step::kIdle};
    for (;;) {
      switch (action.step) {
        case TpRxSession::Step::kIdle: {
          // Only between transfers: a transfer that has started runs to its end first.
          const StopPollResult stop = PollStop(platform, stop_event);
          if (stop.what == StopPoll::kStop) return {};
          if (stop.what == StopPoll::kFailed) return {kErrUnknown, stop.error};
          [[fallthrough]];
        }
        case TpRxSession::Step::kReadFrame: {
          // Between transfers the thread waits as every idle worker does.
          std::uint32_t timeout_ms = kIdleReadTimeoutMs;
          if (action.step == TpRxSession::Step::kReadFrame) {
            if (!action.continues_wait) answer_wait.Start(action.timeout_ms);
            timeout_ms = answer_wait.LeftMs();
          }
          std::uint32_t got = 0;
          OsError read_error = 0;
          // Between transfers the stop event cuts the wait short; inside one it is not
          // looked at.
          const WaitTarget stop[] = {{stop_event, nullptr}};
          const std::span<const WaitTarget> wake = action.step == TpRxSession::Step::kIdle
                                                       ? std::span<const WaitTarget>(stop)
                                                       : std::span<const WaitTarget>();
          const std::uint32_t status =
              frame_queue.Read(rx.incoming().bytes(), static_cast<std::uint32_t>(kMaxRecordSize),
                               &got, timeout_ms, &read_error, wake);
          action = rx.OnFrameRead(status, read_error, got);
          break;
        }
        case TpRxSession::Step::kAdmit: {
          LockGuard hold(platform, session_lock);
          action = rx.AdmitLocked(session);
          break;
        }
        case TpRxSession::Step::kWriteFrame:
          action = rx.OnFrameWritten(
              WriteWithRetries(serial_tx_queue, rx.outgoing().bytes(), kTpFrameWireSize));
          break;
        case TpRxSession::Step::kDeliver:
          action = rx.OnRecordWritten(
              WriteWithRetries(can_rx_queue, rx.transfer().bytes(),
                               static_cast<std::uint32_t>(rx.transfer().wire_size())));
          break;
        case TpRxSession::Step::kPostReport:
          action = rx.OnRecordWritten(WriteWithRetries(
              status_queue, rx.transfer().bytes(),
              static_cast<std::uint32_t>(rx.transfer().wire_size()), kStatusWriteTimeoutMs));
          break;
        case TpRxSession::Step::kRelease: {
          LockGuard hold(platform, session_lock);
          session.rx_session_peer = kNoSessionPeer;
          action = {TpRxSession::Step::kIdle};
          break;
        }
        case TpRxSession::Step::kEndThread:
          // The transmit side must not wait for a transfer that nobody will finish.
          if (rx.claimed()) {
            LockGuard hold(platform, session_lock);
            session.rx_session_peer = kNoSessionPeer;
          }
          return {action.error, action.detail};
      }
    }
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd end) {
    const CanRecord& final_status = rx.PrepareFinalStatus(exit_code, end.error);
    PostFinalStatus(status_queue, final_status.bytes(),
                    static_cast<std::uint32_t>(final_status.wire_size()));
  };
  return RunWorker(platform, args.startup_event, kThreadTpRx, receive, finish);
}

}  // namespace zrccc
