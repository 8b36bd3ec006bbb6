// Thread 5: sends each long message of TpTxQueue as one connection-mode transfer. The
// transfer logic is TpTxSession; DriveSession owns the loop, the claim's release and the
// exit; this file does the queue work of each step and the claim.

#include <cstdint>

#include "contracts/codes.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "queue/msg_queue.h"
#include "transport/tp_frames.h"
#include "transport/tp_thread.h"
#include "transport/tp_tx_session.h"
#include "transport/tp_wait.h"

namespace zrccc {

namespace {

enum class Claim { kClaimed, kStop, kFailed };

// Claims the outgoing transfer for `destination` as soon as no transfer runs in either
// direction: at once when the session is free, else looking again every kTpClaimPollMs
// while the stop event stays clear. The test and the claim share one hold of the lock, so
// the receive thread cannot claim in between.
Claim ClaimSession(Platform& platform, EventHandle stop_event, LockHandle session_lock,
                   SessionBytes& session, std::uint8_t destination, OsError* error) {
  for (bool first = true;; first = false) {
    StopPollResult stop = PollStop(platform, stop_event);
    if (stop.what == StopPoll::kStop) return Claim::kStop;
    if (stop.what == StopPoll::kFailed) {
      *error = stop.error;
      return Claim::kFailed;
    }
    if (!first) (void)platform.Sleep(kTpClaimPollMs);
    LockGuard hold(platform, session_lock);
    if (session.tx_session_peer == kNoSessionPeer && session.rx_session_peer == kNoSessionPeer) {
      session.tx_session_peer = destination;
      return Claim::kClaimed;
    }
  }
}

}  // namespace

std::uint32_t TpTransmitThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  MsgQueue& serial_tx_queue = *args.queues[kSerialTxQueue];
  MsgQueue& control_queue = *args.queues[kTpTxControlQueue];
  MsgQueue& message_queue = *args.queues[kTpTxQueue];
  const LockHandle session_lock = args.session_lock;
  SessionBytes& session = *args.session;

  TpTxSession tx;
  AnswerWait answer_wait;
  using Step = TpTxSession::Step;
  using Action = TpTxSession::Action;
  // Once a message is read, the stop event is looked at only until its transfer is claimed;
  // a claimed transfer runs to its end first.
  auto perform = [&](const Action& action) -> Action {
    switch (action.step) {
      case Step::kIdle: {
        std::uint32_t got = 0;
        OsError read_error = 0;
        const WaitTarget stop[] = {{stop_event, nullptr}};
        const std::uint32_t status =
            message_queue.Read(tx.message().bytes(), static_cast<std::uint32_t>(kMaxLongRecordSize),
                               &got, kIdleReadTimeoutMs, &read_error, stop);
        return tx.OnMessageRead(status, read_error, got);
      }
      case Step::kClaim: {
        OsError claim_error = 0;
        switch (ClaimSession(platform, stop_event, session_lock, session, tx.destination(),
                             &claim_error)) {
          case Claim::kStop:
            // The message is dropped and the thread ends as stopped: nothing was claimed.
            return Action{Step::kEndThread, 0, kErrNone, 0};
          case Claim::kFailed:
            return Action{Step::kEndThread, 0, kErrUnknown, claim_error};
          case Claim::kClaimed:
            break;
        }
        return tx.OnClaimed();
      }
      case Step::kWriteFrame:
        // A closed queue is not an error here: the next control read reports it.
        if (action.flush_control) (void)control_queue.Flush();
        return tx.OnFrameWritten(
            WriteWithRetries(serial_tx_queue, tx.outgoing().bytes(), kTpFrameWireSize));
      case Step::kReadControl: {
        const MonotonicTime now = platform.Now();
        if (!action.continues_wait) answer_wait.Start(now, action.timeout_ms);
        std::uint32_t got = 0;
        OsError read_error = 0;
        const std::uint32_t status =
            control_queue.Read(tx.incoming().bytes(), static_cast<std::uint32_t>(kMaxRecordSize),
                               &got, answer_wait.LeftMs(now), &read_error);
        return tx.OnControlRead(status, read_error, got);
      }
      case Step::kPostReport:
        return tx.OnReportWritten(WriteWithRetries(
            status_queue, tx.report().bytes(), static_cast<std::uint32_t>(tx.report().wire_size()),
            kStatusWriteTimeoutMs));
      case Step::kRelease:
      case Step::kEndThread:
        break;  // DriveSession's own steps
    }
    return action;
  };
  return DriveSession(args, kThreadTpTx, &SessionBytes::tx_session_peer, tx, perform);
}

}  // namespace zrccc
