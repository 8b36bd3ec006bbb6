#pragma once
/// TpTxSession: the sending side of one connection-mode transfer, as a pure state machine.
/// No threads, no queues, no clock: the multipacket transmit thread performs each Action it
/// returns and feeds the result back through the matching On... call. One object serves
/// every transfer of the thread; it allocates nothing and is not shared between threads.
///
/// The thread's loop, the same shape as the receive thread's:
///   kIdle: poll the stop event; wait for TpTxQueue (or the stop) as an idle worker does,
///          reading into message(); OnMessageRead(...), which hands a message to Begin
///   Begin(delivered)                     -> kClaim, or kPostReport for a message that may not
///                                           be sent (then kIdle: nothing was claimed)
///   kClaim: claim tx_session_peer for destination() once both session bytes are free, then
///           OnClaimed()                  -> kWriteFrame (the RTS, with flush_control set)
///   kWriteFrame: if flush_control, empty TpTxControlQueue first; write outgoing() to
///                SerialTxQueue with retries, then OnFrameWritten(result)
///   kReadControl: read TpTxControlQueue into incoming(), then OnControlRead. A read with
///                 continues_wait goes on with the wait already running (it gets what is left
///                 of it); any other read starts a new wait of timeout_ms
///   kPostReport: write report() to StatusQueue with retries, then OnReportWritten(result)
///   kRelease: the transfer is over (EOMA, or failure reported); release tx_session_peer;
///             the session is idle again
///   kEndThread: end the thread with error/detail; PrepareFinalStatus gives its record; the
///               thread frees tx_session_peer if claimed() still holds
///
/// Answers: only TP.CM frames from the destination count, and of those a CTS, EOMA or abort
/// only when its bytes 5-7 name the PGN being sent, as in the RTS. Anything else read from
/// the control queue (a frame from another node, an answer about another PGN) is discarded
/// and the wait goes on unchanged, so strangers can neither move, hold nor end the transfer.
/// Answers queued before the RTS are emptied out with the RTS write.
///   CTS n, p   send n packets from packet p, also past the end of the message (all 0xFF),
///              also again from a packet already sent; n = 0 is a hold (a new wait),
///              whatever p says
///   EOMA       success, nothing reported
///   abort      reason 1, no frame sent, report holds the peer's frame
///   other      reason 4, Connection Abort sent, report holds the frame
///   nothing    within 1250 ms: reason 2, Connection Abort sent, report holds the header only
/// From the destination, a CTS for packets whose next packet is 0, or a frame shorter than
/// the 8 bytes that carry the PGN, is unexpected data (reason 4): packet numbers start at 1,
/// an offset before the message would send bytes that are not the message's, and a frame
/// that cannot name its PGN cannot be shown to be about another message.
///
/// A message to 0xFF is refused before anything is claimed or sent: a connection-mode
/// transfer has one peer, and 0xFF stored as tx_session_peer would read as "no transfer". It
/// is reported as reason 4 with the message's first two data bytes and no frame (length 2).

#include <cstdint>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/shared_bytes.h"
#include "queue/queue_status.h"
#include "transport/tp_frames.h"

namespace zrccc {

class TpTxSession {
 public:
  enum class Step : std::uint8_t {
    kIdle,
    kClaim,
    kWriteFrame,
    kReadControl,
    kPostReport,
    kRelease,
    kEndThread,
  };
  using Action = TpAction<Step>;

  /// The buffer the thread reads a message from TpTxQueue into before Begin.
  LongCanRecord& message() { return message_; }
  /// The buffer the thread reads a control frame into before OnControlRead.
  CanRecord& incoming() { return incoming_; }

  /// `status` and `error` as the idle read of TpTxQueue returned them; `delivered` the
  /// message's size. A message goes to Begin; a time-out stays idle; a failed read ends the
  /// thread (error 10).
  Action OnMessageRead(std::uint32_t status, std::uint32_t os_error, std::uint32_t delivered);
  /// Starts the transfer of message(), of which the queue delivered `delivered` bytes. Data
  /// bytes that the queue did not deliver go out as 0xFF; the size announced is the
  /// record's `length`.
  Action Begin(std::uint32_t delivered);
  /// tx_session_peer now holds destination().
  Action OnClaimed();
  Action OnFrameWritten(QueueFailure result);
  /// `status` and `error` as the queue read returned them; `delivered` the record's size.
  Action OnControlRead(std::uint32_t status, std::uint32_t os_error, std::uint32_t delivered);
  Action OnReportWritten(QueueFailure result);

  /// The frame to write for kWriteFrame: kTpFrameWireSize bytes.
  const CanRecord& outgoing() const { return outgoing_; }
  /// The failure report to write for kPostReport: report().wire_size() bytes.
  const CanRecord& report() const { return outgoing_; }

  /// Turns the outgoing record into the thread's final status record for an end with
  /// `exit_code` (error 1, 10 or 11) and returns it; write wire_size() bytes. Errors 1 and
  /// 10 carry no data; for error 11 it is the failure report (tag 128) when an abort reason
  /// is pending, else the last frame built (tag 8).
  const CanRecord& PrepareFinalStatus(std::uint32_t exit_code, std::uint32_t error);

  std::uint8_t destination() const { return message_.header.ps; }
  /// tx_session_peer holds destination() for this transfer: from OnClaimed until kRelease.
  bool claimed() const { return claimed_; }
  AbortReason reason() const { return reason_; }

 private:
  enum class State : std::uint8_t {
    kIdle,
    kClaiming,
    kSendingRts,
    kAwaitingControl,
    kSendingPackets,
    kAborting,
    kReporting,
  };

  Action Idle();
  Action AwaitControl();
  Action KeepWaiting();
  bool NamesThisPgn() const;
  Action StartAbort();
  Action SendNextPacket();
  Action Fail(AbortReason reason, bool tell_peer = true);
  Action Report();
  Action Release();
  /// kRelease when the transfer holds its claim, else kIdle.
  Action EndTransfer();
  void BuildControlFrame(std::uint8_t control_byte, std::uint8_t b1, std::uint8_t b2,
                         std::uint8_t b3, std::uint8_t b4);
  void BuildReport();

  LongCanRecord message_{};
  CanRecord incoming_{};
  CanRecord outgoing_{};
  State state_ = State::kIdle;
  AbortReason reason_ = kAbortNone;
  bool claimed_ = false;
  std::uint32_t size_ = 0;             // the message's length field
  std::uint32_t available_ = 0;        // data bytes the queue delivered, at most 512
  std::uint32_t incoming_length_ = 0;  // trusted data bytes of incoming()
  std::uint8_t pgn_[3] = {};           // RTS bytes 5-7
  std::uint8_t packet_count_ = 0;
  std::uint8_t next_sequence_ = 0;
  std::uint8_t packets_left_ = 0;
  std::uint32_t offset_ = 0;    // index of the next message byte to send
  QueueFailure pending_end_{};  // an end that waits for the Connection Abort to go out
  std::uint32_t pending_error_ = 0;
};

}  // namespace zrccc
