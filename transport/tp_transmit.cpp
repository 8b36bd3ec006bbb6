// Thread 5: sends each long message of TpTxQueue as one connection-mode transfer. The
// transfer logic is TpTxSession; this loop owns the queues, the session claim and the exit.

#include <cstdint>
#include <optional>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"
#include "queue/msg_queue.h"
#include "transport/tp_frames.h"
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
  // One message; once claimed, the stop event is not looked at until its transfer has
  // ended. Returns how the thread ends, or nothing when it goes on with the next message.
  auto transfer = [&](std::uint32_t delivered) -> std::optional<WorkerEnd> {
    for (TpTxSession::Action action = tx.Begin(delivered);;) {
      switch (action.step) {
        case TpTxSession::Step::kClaim: {
          OsError claim_error = 0;
          switch (ClaimSession(platform, stop_event, session_lock, session, tx.destination(),
                               &claim_error)) {
            case Claim::kStop:
              return WorkerEnd{};  // the message is dropped
            case Claim::kFailed:
              return WorkerEnd{kErrUnknown, claim_error};
            case Claim::kClaimed:
              action = tx.OnClaimed();
              break;
          }
          break;
        }
        case TpTxSession::Step::kWriteFrame:
          // A closed queue is not an error here: the next control read reports it.
          if (action.flush_control) (void)control_queue.Flush();
          action = tx.OnFrameWritten(
              WriteWithRetries(serial_tx_queue, tx.outgoing().bytes(), kTpFrameWireSize));
          break;
        case TpTxSession::Step::kReadControl: {
          if (!action.continues_wait) answer_wait.Start(action.timeout_ms);
          std::uint32_t control_got = 0;
          OsError error = 0;
          const std::uint32_t control_status =
              control_queue.Read(tx.incoming().bytes(), static_cast<std::uint32_t>(kMaxRecordSize),
                                 &control_got, answer_wait.LeftMs(), &error);
          action = tx.OnControlRead(control_status, error, control_got);
          break;
        }
        case TpTxSession::Step::kPostReport:
          action = tx.OnReportWritten(WriteWithRetries(
              status_queue, tx.report().bytes(),
              static_cast<std::uint32_t>(tx.report().wire_size()), kStatusWriteTimeoutMs));
          break;
        case TpTxSession::Step::kRelease: {
          LockGuard hold(platform, session_lock);
          session.tx_session_peer = kNoSessionPeer;
          return std::nullopt;
        }
        case TpTxSession::Step::kDone:
          return std::nullopt;
        case TpTxSession::Step::kEndThread:
          // The receive side must not wait for a transfer that nobody will finish.
          if (tx.claimed()) {
            LockGuard hold(platform, session_lock);
            session.tx_session_peer = kNoSessionPeer;
          }
          return WorkerEnd{action.error, action.detail};
      }
    }
  };
  auto send = [&]() -> WorkerEnd {
    {
      LockGuard hold(platform, session_lock);
      session.tx_session_peer = kNoSessionPeer;
    }
    for (;;) {
      const AwaitResult next =
          AwaitRecord(platform, stop_event, message_queue, tx.message().bytes(),
                      static_cast<std::uint32_t>(kMaxLongRecordSize));
      if (next.what == Await::kNothing) continue;
      if (next.what == Await::kEnd) return {next.error, next.detail};
      if (const std::optional<WorkerEnd> end = transfer(next.length)) return *end;
    }
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd end) {
    const CanRecord& final_status = tx.PrepareFinalStatus(exit_code, end.error);
    PostFinalStatus(status_queue, final_status.bytes(),
                    static_cast<std::uint32_t>(final_status.wire_size()));
  };
  return RunWorker(platform, args.startup_event, kThreadTpTx, send, finish);
}

}  // namespace zrccc
