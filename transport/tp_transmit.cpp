// Thread 5: sends each long message of TpTxQueue as one connection-mode transfer. The
// transfer logic is TpTxSession; this loop owns the queues, the session claim and the exit.

#include <cstdint>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"
#include "queue/msg_queue.h"
#include "transport/tp_frames.h"
#include "transport/tp_tx_session.h"

namespace zrccc {

namespace {

struct TxEnd {
  bool stopped = false;
  std::uint32_t error = 0;
  std::uint32_t detail = 0;
};

enum class Claim { kClaimed, kStop, kFailed };

// Claims the outgoing transfer for `destination` as soon as no transfer runs in either
// direction: at once when the session is free, else looking again every kTpClaimPollMs
// while the stop event stays clear. The test and the claim share one hold of the lock, so
// the receive thread cannot claim in between.
Claim ClaimSession(Platform& platform, EventHandle stop_event, LockHandle session_lock,
                   SharedPair& session, std::uint8_t destination, OsError* error) {
  for (bool first = true;; first = false) {
    StopPollResult stop = PollStop(platform, stop_event);
    if (stop.what == StopPoll::kStop) return Claim::kStop;
    if (stop.what == StopPoll::kFailed) {
      *error = stop.error;
      return Claim::kFailed;
    }
    if (!first) (void)platform.Sleep(kTpClaimPollMs);
    LockGuard hold(platform, session_lock);
    if (session.first == kNoSessionPeer && session.second == kNoSessionPeer) {
      session.first = destination;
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
  SharedPair& session = *args.session;
  if (OsError e = platform.SetEvent(args.startup_event)) return StartUpFailureCode(kThreadTpTx, e);

  {
    LockGuard hold(platform, session_lock);
    session.first = kNoSessionPeer;
  }

  TpTxSession tx;
  TxEnd end;
  while (end.error == 0 && !end.stopped) {
    const AwaitResult next = AwaitRecord(platform, stop_event, message_queue, tx.message().bytes(),
                                         static_cast<std::uint32_t>(kMaxLongRecordSize));
    if (next.what == Await::kNothing) continue;
    if (next.what == Await::kEnd) {
      end = {next.error == kErrNone, next.error, next.detail};
      break;
    }
    const std::uint32_t got = next.length;

    OsError claim_error = 0;
    switch (
        ClaimSession(platform, stop_event, session_lock, session, tx.destination(), &claim_error)) {
      case Claim::kStop:
        end.stopped = true;  // the message is dropped
        continue;
      case Claim::kFailed:
        end = {false, kErrUnknown, claim_error};
        continue;
      case Claim::kClaimed:
        break;
    }

    // One transfer; the stop event is not looked at until it has ended.
    for (TpTxSession::Action action = tx.Begin(got);;) {
      switch (action.step) {
        case TpTxSession::Step::kWriteFrame:
          action = tx.OnFrameWritten(
              WriteWithRetries(serial_tx_queue, tx.frame().bytes(), kTpFrameWireSize));
          continue;
        case TpTxSession::Step::kReadControl: {
          std::uint32_t control_got = 0;
          OsError error = 0;
          const std::uint32_t control_status =
              control_queue.Read(tx.control().bytes(), static_cast<std::uint32_t>(kMaxRecordSize),
                                 &control_got, action.timeout_ms, &error);
          action = tx.OnControlRead(control_status, error, control_got);
          continue;
        }
        case TpTxSession::Step::kPostReport:
          action = tx.OnReportWritten(WriteWithRetries(
              status_queue, tx.report().bytes(),
              static_cast<std::uint32_t>(tx.report().wire_size()), kStatusWriteTimeoutMs));
          continue;
        case TpTxSession::Step::kRelease: {
          LockGuard hold(platform, session_lock);
          session.first = kNoSessionPeer;
          break;
        }
        case TpTxSession::Step::kEndThread:
          // tx_session_peer keeps the destination: Close resets it.
          end = {false, action.error, action.detail};
          break;
      }
      break;
    }
  }

  if (end.stopped) return StoppedCode(kThreadTpTx);
  const std::uint32_t code = FailureCode(kThreadTpTx, end.error, end.detail);
  const CanRecord& final_status = tx.PrepareFinalStatus(code, end.error);
  PostFinalStatus(status_queue, final_status.bytes(),
                  static_cast<std::uint32_t>(final_status.wire_size()));
  return code;
}

}  // namespace zrccc
