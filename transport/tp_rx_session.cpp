/*
 * Runs the receiving side of a connection-mode transfer as a state machine. Each call takes the
 * result of the step the thread last performed and returns the next step, and state_ records which
 * result it expects. An RTS read while idle goes through AdmitLocked to one CTS for every packet.
 * OnFrameRead then stores in-order packets through HandleData, and once the EOMA is written,
 * Finish either delivers the message or turns transfer_ into a failure report. incoming_ holds the
 * last frame read, outgoing_ the next frame to write, and transfer_ the message, report or final
 * status record.
 */
#include "transport/tp_rx_session.h"

#include <cstring>

namespace zrccc {

namespace {

// Reason 6 reports the refused size beside this node's limit, both high byte first.
constexpr std::uint8_t kLimitHigh = static_cast<std::uint8_t>(kTpMaxReceiveSize >> 8);
// Truncating to uint8_t keeps only the low byte of the limit.
constexpr std::uint8_t kLimitLow = static_cast<std::uint8_t>(kTpMaxReceiveSize);
// Six bytes: the two session bytes as found at the RTS, the requested size and the limit, laid out
// in Finish.
constexpr std::uint16_t kRefusalReportLength = 6;

}  // namespace

// Called after every kIdle or kReadFrame read; `delivered` is the record's size as the queue
// reported it.
TpRxSession::Action TpRxSession::OnFrameRead(std::uint32_t status, std::uint32_t os_error,
                                             std::uint32_t delivered) {
  // A read result in any other state was not asked for, so the session goes back to waiting
  // between transfers.
  if (state_ != State::kIdle && state_ != State::kReceiving) return Idle();
  const bool idle = state_ == State::kIdle;

  // A time-out while idle only means nothing arrived. Inside a transfer it means the peer went
  // quiet, and the peer is sent an abort.
  if (status == kQueueTimeout) return idle ? Idle() : Abort(kAbortTimeout);
  if (QueueFailure f = ReadFailure(status, os_error); f.failed) {
    // With no peer to tell, a failed idle read ends the thread at once.
    if (idle) return EndThread(kErrQueueRead, f.detail);
    // The peer still hears that the transfer is over before the thread ends.
    exit_requested_ = true;
    read_failure_ = f;
    return Abort(kAbortNone);
  }

  // Only these bytes came from the frame. Later reports copy exactly incoming_length_ bytes, so
  // padding cannot leak into them.
  const std::uint32_t length = Settle(incoming_, delivered).length();
  incoming_length_ = static_cast<std::uint16_t>(length);
  // Pads the rest of the frame, so a short frame never shows bytes left from an earlier one.
  for (std::uint32_t i = length; i < kTpFrameLength; ++i) incoming_.data[i] = kTpFill;
  const bool data_frame = incoming_.header.pf == kPfTpData;
  const bool has_control_byte = incoming_.header.pf == kPfTpConnection && length > 0;
  const bool opens_transfer =
      has_control_byte && (incoming_.data[0] == kTpCmRts || incoming_.data[0] == kTpCmBam);
  // Returning KeepWaiting rather than Receive leaves the running answer wait and read_timeout_ms_
  // untouched.
  if (opens_transfer && !IsNodeAddress(incoming_.header.sa)) return idle ? Idle() : KeepWaiting();

  if (idle) {
    if (data_frame) {
      // control_addressed_ is false until an RTS has been answered, and until then outgoing_ names
      // no one to abort.
      if (!control_addressed_) return Idle();
      // Aborts to the sender of the most recent RTS, which outgoing_ still addresses.
      return Abort(kAbortLostSync);
    }
    if (has_control_byte && incoming_.data[0] == kTpCmRts) {
      state_ = State::kAdmitting;
      // The session bytes may only be read under session_lock, so admission is its own step.
      return {Step::kAdmit};
    }
    return Idle();  // a BAM, a stray abort or another control byte: nobody to answer
  }

  // Only the peer's packets belong to its message: another node's packet, even one that
  // carries the sequence number expected next, would put that node's bytes into it.
  if (data_frame && incoming_.header.sa != transfer_.header.sa) return KeepWaiting();
  // Any frame that gets this far shortens the wait from the first-answer time-out to the
  // between-frames one.
  read_timeout_ms_ = kTpNextFrameTimeoutMs;
  if (data_frame) return HandleData();
  // A new RTS from the peer mid-transfer means the two sides disagree about where the transfer
  // stands.
  if (has_control_byte && incoming_.data[0] == kTpCmRts) return Abort(kAbortLostSync);
  if (has_control_byte && incoming_.data[0] == kTpCmAbort) {
    // The peer already knows the transfer is over, so no abort frame is sent; Finish goes straight
    // to the report.
    reason_ = kAbortByPeer;
    return Finish();
  }
  return Abort(kAbortUnexpectedData);
}

// session_lock must be held, and the state must be kAdmitting, which OnFrameRead set when it took
// an RTS.
TpRxSession::Action TpRxSession::AdmitLocked(SessionBytes& session) {
  if (state_ != State::kAdmitting) return Idle();
  // A snapshot of both session bytes, so a refusal report shows what blocked the claim.
  session_at_rts_ = session;
  // RTS bytes 1 and 2 hold the size, high byte first: 0x00 and 0x1E give 30.
  const std::uint32_t size = (std::uint32_t{incoming_.data[1]} << 8) | incoming_.data[2];
  // The claim needs both directions free, a size within the limit, and a sender that is a node
  // address.
  const bool accepted = session.tx_session_peer == kNoSessionPeer &&
                        session.rx_session_peer == kNoSessionPeer && size <= kTpMaxReceiveSize &&
                        IsNodeAddress(incoming_.header.sa);
  if (accepted) {
    session.rx_session_peer = incoming_.header.sa;
    claimed_ = true;
  }

  // Every later frame of this exchange goes to the RTS's sender, from the address it was
  // sent to, with its PGN bytes.
  AddressTpFrame(outgoing_, kPfTpConnection, incoming_.header.sa, incoming_.header.ps);
  // Bytes 5-7 of the RTS name the PGN. Every CTS, EOMA and abort repeats them, because SendCts and
  // Abort never overwrite these bytes.
  outgoing_.data[5] = incoming_.data[5];
  outgoing_.data[6] = incoming_.data[6];
  outgoing_.data[7] = incoming_.data[7];
  control_addressed_ = true;
  // A refused RTS is still answered with an abort, and no claim is made.
  if (!accepted) return Abort(kAbortNoResources);

  ResetTransfer();
  CanRecordHeader& t = transfer_.header;
  // Fills the data first, so bytes never received read as fill and not as an older message.
  std::memset(transfer_.data, kTpFill, sizeof(transfer_.data));
  t.code.set(0);
  t.length.set(static_cast<std::uint16_t>(size));
  // Data byte 5 of the RTS carries both the reserved and the data page bit.
  t.reserved = (incoming_.data[5] & kTpReservedBit) ? 1 : 0;
  t.data_page = (incoming_.data[5] & kTpPageBit) ? 1 : 0;
  t.pf = incoming_.data[6];
  t.ps = incoming_.data[7];
  t.sa = incoming_.header.sa;
  // RTS byte 3 is the number of packets the sender will send.
  packet_count_ = incoming_.data[3];
  // next_packet_ was reset to 1, so this CTS asks for packets 1 to packet_count_.
  return SendCts(packet_count_, State::kOpening);
}

TpRxSession::Action TpRxSession::OnFrameWritten(QueueFailure result) {
  switch (state_) {
    case State::kOpening:
    case State::kRetransmitting:
    case State::kClosing:
      if (result.failed) {
        // The final status record will carry the control frame that failed to go out.
        end_record_ = EndRecord::kControlFrame;
        return EndThread(kErrQueueWrite, result.detail);
      }
      if (state_ == State::kOpening) {
        // The first packet after the CTS may take longer than the gaps between packets.
        read_timeout_ms_ = kTpFirstAnswerTimeoutMs;
        return Receive(read_timeout_ms_);
      }
      if (state_ == State::kRetransmitting) {
        // Until the expected packet arrives, HandleData drops out-of-order packets instead of
        // sending another CTS.
        retransmit_pending_ = true;
        ++retransmits_;
        return Receive(read_timeout_ms_);
      }
      // The EOMA is out: the message is complete and is delivered.
      return Finish();
    case State::kAborting:
      if (result.failed) {
        // After a read failure the abort frame is the record; otherwise it is the transfer as it
        // stood.
        end_record_ = exit_requested_ ? EndRecord::kControlFrame : EndRecord::kTransferAtAbort;
        return EndThread(kErrQueueWrite, result.detail);
      }
      // The abort was sent only to close the transfer before a read failure ends the thread.
      if (exit_requested_) return EndThread(kErrQueueRead, read_failure_.detail);
      return Finish();
    default:
      return Idle();
  }
}

TpRxSession::Action TpRxSession::OnRecordWritten(QueueFailure result) {
  if (state_ != State::kFinishing) return Idle();
  if (result.failed) {
    end_record_ = EndRecord::kTransferWritten;
    return EndThread(kErrQueueWrite, result.detail);
  }
  // Clears the counters so the next RTS starts from packet 1, and returns to idle before the claim
  // is released.
  ResetTransfer();
  state_ = State::kIdle;
  claimed_ = false;
  return {Step::kRelease};
}

const CanRecord& TpRxSession::PrepareFinalStatus(std::uint32_t exit_code, std::uint32_t error) {
  CanRecordHeader& t = transfer_.header;
  // For these two errors the record is reduced to an empty one with tag 0.
  if (error == kErrUnknown || error == kErrQueueRead) {
    t.tag.set(0);
    t.length.set(0);
    transfer_.data[0] = 0;
    transfer_.data[1] = 0;
  } else {
    switch (end_record_) {
      case EndRecord::kTransferWritten:
        t.tag.set(kTagReceived);
        break;
      case EndRecord::kTransferAtAbort:
        t.tag.set(kTagMessageData);
        break;
      case EndRecord::kControlFrame:
        t.tag.set(kTagFrame);
        // Copies the frame's addressing, length and eight data bytes, so the record shows the
        // exact frame that could not be written.
        t.pf = outgoing_.header.pf;
        t.ps = outgoing_.header.ps;
        t.sa = outgoing_.header.sa;
        t.length = outgoing_.header.length;
        std::memcpy(transfer_.data, outgoing_.data, kTpFrameLength);
        break;
    }
  }
  // Every branch ends with the exit code stamped into the record.
  t.code.set(exit_code);
  return transfer_;
}

TpRxSession::Action TpRxSession::Idle() {
  state_ = State::kIdle;
  return {Step::kIdle};
}

TpRxSession::Action TpRxSession::Receive(std::uint32_t timeout_ms) {
  state_ = State::kReceiving;
  return {Step::kReadFrame, timeout_ms};
}

TpRxSession::Action TpRxSession::KeepWaiting() {
  state_ = State::kReceiving;
  // continues_wait tells the thread not to restart the answer wait, so ignored frames cannot
  // stretch it.
  return {.step = Step::kReadFrame, .timeout_ms = read_timeout_ms_, .continues_wait = true};
}

TpRxSession::Action TpRxSession::HandleData() {
  // Byte 0 of a TP.DT is its sequence number; bytes 1 onward are payload.
  const std::uint8_t sequence = incoming_.data[0];
  if (sequence == next_packet_) {
    ++next_packet_;
    retransmit_pending_ = false;
    const std::uint32_t size = transfer_.header.length.get();
    // Packets are taken only in order, so the bytes received so far are exactly where this
    // packet's bytes belong.
    for (std::uint32_t i = 1; i <= kTpPacketPayload && received_ < size; ++i) {
      transfer_.data[received_++] = incoming_.data[i];
    }
    // More packets are still due, so the thread waits for the next one.
    if (next_packet_ <= packet_count_) return Receive(read_timeout_ms_);
    outgoing_.data[0] = kTpCmEoma;
    // The EOMA repeats the byte count received, high byte first, and the packet count.
    outgoing_.data[1] = static_cast<std::uint8_t>(received_ >> 8);
    outgoing_.data[2] = static_cast<std::uint8_t>(received_);
    outgoing_.data[3] = packet_count_;
    outgoing_.data[4] = kTpFill;
    state_ = State::kClosing;
    return {Step::kWriteFrame};
  }
  // A packet out of order while a retransmission CTS is pending is dropped without a further CTS.
  if (retransmit_pending_) return Receive(read_timeout_ms_);
  if (retransmits_ >= kTpMaxRetransmits) return Abort(kAbortTooManyRetransmits);
  // Asks for everything from the packet expected: with 5 packets and packet 3 expected, 5 - 3 + 1
  // = 3 packets starting at 3.
  return SendCts(static_cast<std::uint8_t>(packet_count_ - next_packet_ + 1),
                 State::kRetransmitting);
}

// A CTS for `packets` packets from next_packet_; bytes 5-7 keep the PGN the RTS named.
TpRxSession::Action TpRxSession::SendCts(std::uint8_t packets, State writing) {
  outgoing_.data[0] = kTpCmCts;
  outgoing_.data[1] = packets;
  outgoing_.data[2] = next_packet_;
  outgoing_.data[3] = kTpFill;
  outgoing_.data[4] = kTpFill;
  state_ = writing;
  return {Step::kWriteFrame};
}

TpRxSession::Action TpRxSession::Abort(AbortReason reason) {
  reason_ = reason;
  // Only bytes 0-4 are overwritten; bytes 5-7 and the addressing stay as AdmitLocked set them.
  for (std::uint32_t i = 0; i < 5; ++i) outgoing_.data[i] = kTpFill;
  state_ = State::kAborting;
  return {Step::kWriteFrame};
}

// Reason 0 delivers the message; any other reason turns the transfer record into the report.
// The frame that caused a failure is still in incoming_: nothing is read between the failure
// and here.
TpRxSession::Action TpRxSession::Finish() {
  state_ = State::kFinishing;
  end_record_ = EndRecord::kTransferWritten;
  // kDeliver writes transfer_ unchanged, with the length the RTS announced.
  if (reason_ == kAbortNone) return {Step::kDeliver};

  CanRecordHeader& t = transfer_.header;
  t.code.set(MakeCode(kKindSelfTerminated, kThreadTpRx, kErrTpReceive, reason_));
  switch (reason_) {
    case kAbortByPeer:
    case kAbortUnexpectedData:
    case kAbortLostSync: {
      // The report is the frame that caused the failure, trimmed to the bytes actually read.
      std::memcpy(transfer_.data, incoming_.data, incoming_length_);
      t.length.set(incoming_length_);
      break;
    }
    case kAbortNoResources:
      // Shows which direction held the session, the size asked for, and this node's limit.
      transfer_.data[0] = session_at_rts_.tx_session_peer;
      transfer_.data[1] = session_at_rts_.rx_session_peer;
      transfer_.data[2] = incoming_.data[1];
      transfer_.data[3] = incoming_.data[2];
      transfer_.data[4] = kLimitHigh;
      transfer_.data[5] = kLimitLow;
      t.length.set(kRefusalReportLength);
      break;
    default:  // time-out and too many retransmissions: the bytes received so far
      // transfer_.data already holds those bytes in order.
      t.length.set(received_);
      break;
  }
  return {Step::kPostReport};
}

TpRxSession::Action TpRxSession::EndThread(std::uint32_t error, std::uint32_t detail) {
  // The timeout is 0 because the thread ends rather than waits.
  return {Step::kEndThread, 0, error, detail};
}

void TpRxSession::ResetTransfer() {
  // Packets are numbered from 1.
  next_packet_ = 1;
  packet_count_ = 0;
  received_ = 0;
  retransmit_pending_ = false;
  retransmits_ = 0;
  reason_ = kAbortNone;
  exit_requested_ = false;
  read_failure_ = {};
}

}  // namespace zrccc
