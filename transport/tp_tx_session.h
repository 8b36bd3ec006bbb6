#pragma once
/// TpTxSession: the sending side of one connection-mode transfer, as a pure state machine.
/// No threads, no queues, no clock: the multipacket transmit thread performs each Action it
/// returns and feeds the result back through the matching On... call. One object serves
/// every transfer of the thread; it allocates nothing and is not shared between threads.
///
/// A transfer, as the thread drives it:
///   read TpTxQueue into message()           (thread; then the session claim under the lock)
///   Begin(delivered)                     -> kWriteFrame (the RTS)
///   kWriteFrame: write frame() to SerialTxQueue with retries, then OnFrameWritten(result)
///   kReadControl: read TpTxControlQueue into control() for timeout_ms, then OnControlRead
///   kPostReport: write report() to StatusQueue with retries, then OnReportWritten(result)
///   kRelease: the transfer is over (EOMA, or failure reported); release tx_session_peer
///   kEndThread: end the thread with error/detail; PrepareFinalStatus gives its record
///
/// Answers from the peer (only the control byte decides; sender and PGN are not examined):
///   CTS n, p   send n packets from packet p, also past the end of the message (all 0xFF),
///              also again from a packet already sent; n = 0 is a hold (a new wait)
///   EOMA       success, nothing reported
///   abort      reason 1, no frame sent, report holds the peer's frame
///   other      reason 4, Connection Abort sent, report holds the frame
///   nothing    within 1250 ms: reason 2, Connection Abort sent, report holds the header only
/// A CTS whose next packet is 0, or a control frame too short to hold what its control byte
/// needs, is unexpected data (reason 4): packet numbers start at 1, and an offset before the
/// message would send bytes that are not the message's.

#include <cstdint>

#include "core/codes.h"
#include "core/worker.h"
#include "host/records.h"
#include "platform/platform.h"
#include "transport/tp_frames.h"

namespace zrccc {

class TpTxSession {
 public:
  enum class Step : std::uint8_t {
    kWriteFrame,
    kReadControl,
    kPostReport,
    kRelease,
    kEndThread,
  };
  struct Action {
    Step step;
    std::uint32_t timeout_ms = 0;  // kReadControl
    std::uint32_t error = 0;       // kEndThread: error id (10 or 11)
    std::uint32_t detail = 0;      // kEndThread: its detail
  };

  /// The buffer the thread reads a message from TpTxQueue into before Begin.
  LongCanRecord& message() { return message_; }
  /// The buffer the thread reads a control frame into before OnControlRead.
  CanRecord& control() { return control_; }

  /// Starts the transfer of message(), of which the queue delivered `delivered` bytes. Data
  /// bytes that the queue did not deliver go out as 0xFF; the size announced is the
  /// record's `length`.
  Action Begin(std::uint32_t delivered);
  Action OnFrameWritten(QueueFailure result);
  /// `status` and `error` as the queue read returned them; `delivered` the record's size.
  Action OnControlRead(std::uint32_t status, OsError error, std::uint32_t delivered);
  Action OnReportWritten(QueueFailure result);

  /// The frame to write for kWriteFrame: kTpFrameWireSize bytes.
  const CanRecord& frame() const { return outgoing_; }
  /// The failure report to write for kPostReport: report().wire_size() bytes.
  const CanRecord& report() const { return outgoing_; }

  /// Turns the outgoing record into the thread's final status record for an end with
  /// `exit_code` (error 1, 10 or 11) and returns it; write wire_size() bytes. Errors 1 and
  /// 10 carry no data; for error 11 it is the failure report (tag 128) when an abort reason
  /// is pending, else the last frame built (tag 8).
  const CanRecord& PrepareFinalStatus(std::uint32_t exit_code, std::uint32_t error);

  std::uint8_t destination() const { return message_.header.ps; }
  AbortReason reason() const { return reason_; }

 private:
  enum class State : std::uint8_t {
    kIdle,
    kSendingRts,
    kAwaitingControl,
    kSendingPackets,
    kAborting,
    kReporting,
  };

  Action AwaitControl();
  Action StartAbort();
  Action SendNextPacket();
  Action Fail(AbortReason reason);
  Action Report();
  Action Release();
  void BuildControlFrame(std::uint8_t control_byte, std::uint8_t b1, std::uint8_t b2,
                         std::uint8_t b3, std::uint8_t b4);
  void BuildReport();

  LongCanRecord message_{};
  CanRecord control_{};
  CanRecord outgoing_{};
  State state_ = State::kIdle;
  AbortReason reason_ = kAbortNone;
  std::uint32_t size_ = 0;            // the message's length field
  std::uint32_t available_ = 0;       // data bytes the queue delivered, at most 512
  std::uint32_t control_length_ = 0;  // trusted data bytes of control()
  std::uint8_t pgn_[3] = {};          // RTS bytes 5-7
  std::uint8_t packet_count_ = 0;
  std::uint8_t next_sequence_ = 0;
  std::uint8_t packets_left_ = 0;
  std::uint32_t offset_ = 0;    // index of the next message byte to send
  QueueFailure pending_end_{};  // an end that waits for the Connection Abort to go out
  std::uint32_t pending_error_ = 0;
};

}  // namespace zrccc
