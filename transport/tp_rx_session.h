#pragma once
/// TpRxSession: the receiving side of connection-mode transfers, as a pure state machine.
/// No threads, no queues, no clock: the multipacket receive thread performs each Action it
/// returns and feeds the result back through the matching call. One object serves every
/// transfer of the thread; it allocates nothing and is not shared between threads.
///
/// The thread's loop:
///   kIdle: poll the stop event; wait for TpRxQueue (or the stop) as an idle worker does,
///          reading into incoming(); OnFrameRead(...)
///   kReadFrame: read TpRxQueue into incoming(); OnFrameRead(...). A read with continues_wait
///               goes on with the wait already running (it gets what is left of it); any
///               other read starts a new wait of timeout_ms
///   kAdmit: under session_lock, AdmitLocked(session bytes), which may claim the session
///   kWriteFrame: write outgoing() (kTpFrameWireSize bytes) to SerialTxQueue with retries;
///                OnFrameWritten(result)
///   kDeliver: write transfer() to CanRxQueue with retries; OnRecordWritten(result)
///   kPostReport: write transfer() (the failure report) to StatusQueue with retries;
///                OnRecordWritten(result)
///   kRelease: under session_lock set rx_session_peer to 0xFF; the session is idle again
///   kEndThread: end the thread with error/detail; PrepareFinalStatus gives its record; the
///               thread frees rx_session_peer if claimed() still holds
///
/// Rules worth knowing at a glance:
/// - One CTS asks for every packet. A packet out of order draws one retransmission CTS
///   asking for everything from the packet expected; packets are dropped while it is
///   pending; an out-of-order packet after three such CTSs ends the transfer (reason 3).
/// - 1250 ms for the first frame after the CTS, 250 ms after any frame read but an ignored
///   one.
/// - An RTS or BAM from 0xFF or 0xFE (addresses no node sends from) is ignored, idle or in a
///   transfer: it is not answered, claims nothing, and leaves the wait running as it was.
/// - An RTS during a transfer ends it (reason 5, the abort goes to the current peer); a BAM
///   or another control byte during a transfer ends it (reason 4); the peer's abort ends it
///   without a frame (reason 1). An RTS is refused (reason 6) while any transfer runs or
///   for more than 42 bytes.
/// - Inside a transfer, a TP.DT from any node but the peer is ignored as above: it is not
///   stored, draws no retransmission and leaves the wait running.
/// - A TP.DT while idle is answered with an abort to the sender of the most recent RTS
///   (reason 5). Before any RTS has been seen there is no peer and no PGN to name: such a
///   packet is dropped and nothing is reported.
/// - Data bytes past a frame's length read as 0xFF, never as left-overs of an older frame.

#include <cstdint>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/shared_bytes.h"
#include "queue/queue_status.h"
#include "transport/tp_frames.h"

namespace zrccc {

class TpRxSession {
 public:
  enum class Step : std::uint8_t {
    kIdle,
    kReadFrame,
    kAdmit,
    kWriteFrame,
    kDeliver,
    kPostReport,
    kRelease,
    kEndThread,
  };
  using Action = TpAction<Step>;

  /// The buffer the thread reads TpRxQueue into before OnFrameRead.
  CanRecord& incoming() { return incoming_; }
  /// `status` and `error` as the queue read returned them; `delivered` the record's size.
  Action OnFrameRead(std::uint32_t status, std::uint32_t os_error, std::uint32_t delivered);
  /// Call with session_lock held, after kAdmit. Keeps the session bytes as found; claims the
  /// session (session.rx_session_peer = the peer) only when both are 0xFF and the size is at
  /// most 42.
  Action AdmitLocked(SessionBytes& session);
  Action OnFrameWritten(QueueFailure result);
  /// The result of writing transfer() for kDeliver or kPostReport.
  Action OnRecordWritten(QueueFailure result);

  /// The frame to write for kWriteFrame: kTpFrameWireSize bytes.
  const FrameRecord& outgoing() const { return outgoing_; }
  /// The message to deliver or the report to post: transfer().wire_size() bytes.
  const CanRecord& transfer() const { return transfer_; }

  /// Turns the transfer record into the thread's final status record for an end with
  /// `exit_code` (error 1, 10 or 11) and returns it; write wire_size() bytes.
  const CanRecord& PrepareFinalStatus(std::uint32_t exit_code, std::uint32_t error);

  bool idle() const { return state_ == State::kIdle; }
  /// rx_session_peer holds this session's peer: from a successful AdmitLocked until
  /// kRelease.
  bool claimed() const { return claimed_; }
  AbortReason reason() const { return reason_; }

 private:
  enum class State : std::uint8_t {
    kIdle,
    kAdmitting,
    kOpening,  // the CTS answering the RTS is being written
    kReceiving,
    kRetransmitting,  // a retransmission CTS is being written
    kClosing,         // the EOMA is being written
    kAborting,
    kFinishing,
  };
  /// What the final status record holds if a write fails now.
  enum class EndRecord : std::uint8_t { kControlFrame, kTransferAtAbort, kTransferWritten };

  Action Idle();
  Action Receive(std::uint32_t timeout_ms);
  Action KeepWaiting();
  Action HandleData();
  Action SendCts(std::uint8_t packets, State writing);
  Action Abort(AbortReason reason);
  Action Finish();
  Action EndThread(std::uint32_t error, std::uint32_t detail);
  void ResetTransfer();
  void ReportFrame(std::uint32_t frame_length);

  CanRecord incoming_{};
  FrameRecord outgoing_{};
  CanRecord transfer_{};
  State state_ = State::kIdle;
  EndRecord end_record_ = EndRecord::kControlFrame;
  AbortReason reason_ = kAbortNone;
  bool claimed_ = false;
  bool control_addressed_ = false;  // an RTS has been answered: outgoing_ names a peer and PGN
  bool retransmit_pending_ = false;
  bool exit_requested_ = false;
  std::uint8_t next_packet_ = 1;
  std::uint8_t packet_count_ = 0;
  std::uint8_t retransmits_ = 0;
  std::uint16_t received_ = 0;
  std::uint16_t incoming_length_ = 0;  // trusted data bytes of incoming_
  std::uint32_t read_timeout_ms_ = kTpFirstAnswerTimeoutMs;
  SessionBytes session_at_rts_{kNoSessionPeer, kNoSessionPeer};
  QueueFailure read_failure_{};
};

}  // namespace zrccc
