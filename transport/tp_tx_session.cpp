/*
 * Sends one long message as a connection-mode transfer, driven by the transmit thread one step at
 * a time. OnMessageRead takes a message and Begin checks it, then the thread claims the session.
 * OnClaimed builds the RTS, and OnControlRead acts on each CTS, EOMA or abort from the
 * destination. SendNextPacket streams the packets one CTS asks for, and after the last of them the
 * session waits for control again. Failures either send an abort and post a report built from
 * message_ and the peer's frame, or end the thread. outgoing_ serves as the frame, the report and
 * the final status record in turn.
 */
#include "transport/tp_tx_session.h"

#include <algorithm>
#include <cstring>

namespace zrccc {

TpTxSession::Action TpTxSession::OnMessageRead(std::uint32_t status, std::uint32_t os_error,
                                               std::uint32_t delivered) {
  // A message read in any other state is unexpected. EndTransfer releases a claim if one is held.
  if (state_ != State::kIdle) return EndTransfer();
  if (status == kQueueTimeout) return Idle();
  if (QueueFailure f = ReadFailure(status, os_error); f.failed) {
    // Nothing is claimed yet, so ending the thread needs no release.
    return {Step::kEndThread, 0, kErrQueueRead, f.detail};
  }
  return Begin(delivered);
}

TpTxSession::Action TpTxSession::Begin(std::uint32_t delivered) {
  // The size announced is the length field even where the data fell short of it.
  const DeliveredRecord in = DeliveredRecord::In(message_, delivered);
  message_.header = in.header;
  const CanRecordHeader& h = message_.header;
  // size_ is what the RTS announces; available_ is how much arrived. SendNextPacket fills the gap
  // with fill bytes.
  size_ = h.length.get();
  available_ = in.length();
  reason_ = kAbortNone;
  claimed_ = false;
  incoming_length_ = 0;
  pending_end_ = {};
  pending_error_ = 0;
  packet_count_ = TpPacketCount(size_);
  // The PGN travels as three bytes: the page and reserved bits in one byte, then PF, then PS. PS
  // is sent only for a PDU2 format; below kPfFirstPdu2 it is 0.
  pgn_[0] = static_cast<std::uint8_t>(((h.data_page & 1u) ? kTpPageBit : 0) |
                                      ((h.reserved & 1u) ? kTpReservedBit : 0));
  pgn_[1] = h.pf;
  pgn_[2] = h.pf >= kPfFirstPdu2 ? h.ps : 0;

  // A message to the global address has no peer to hold a transfer with. It is reported without an
  // abort and without a claim.
  if (destination() == kGlobalAddress) return Fail(kAbortUnexpectedData, /*tell_peer=*/false);
  state_ = State::kClaiming;
  return {Step::kClaim};
}

TpTxSession::Action TpTxSession::OnClaimed() {
  if (state_ != State::kClaiming) return EndTransfer();
  claimed_ = true;
  // The RTS carries the size high byte first, then the packet count, then no limit on packets per
  // CTS.
  BuildControlFrame(kTpCmRts, static_cast<std::uint8_t>(size_ >> 8),
                    static_cast<std::uint8_t>(size_), packet_count_, kTpNoPacketLimit);
  state_ = State::kSendingRts;
  // Whatever waits in the control queue now was sent before this RTS: it answers nothing.
  return {.step = Step::kWriteFrame, .flush_control = true};
}

TpTxSession::Action TpTxSession::OnFrameWritten(QueueFailure result) {
  switch (state_) {
    case State::kSendingRts:
      // The claim is held, so DriveSession releases it as the thread ends.
      if (result.failed) return {Step::kEndThread, 0, kErrQueueWrite, result.detail};
      return AwaitControl();
    case State::kSendingPackets:
      if (result.failed) {
        // The peer is told before the thread ends; the end keeps the packet's failure.
        pending_end_ = result;
        pending_error_ = kErrQueueWrite;
        return StartAbort();
      }
      // All packets of this CTS are out; the peer answers with another CTS or the EOMA.
      if (packets_left_ == 0) return AwaitControl();
      return SendNextPacket();
    case State::kAborting:
      if (result.failed) return {Step::kEndThread, 0, kErrQueueWrite, result.detail};
      // The abort went out only to close the transfer before a deferred packet-write or
      // control-read failure ends the thread.
      if (pending_end_.failed) {
        return {Step::kEndThread, 0, pending_error_, pending_end_.detail};
      }
      return Report();
    default:
      // No frame was asked for; nothing sound is left to do but end the transfer.
      return EndTransfer();
  }
}

TpTxSession::Action TpTxSession::OnControlRead(std::uint32_t status, std::uint32_t os_error,
                                               std::uint32_t delivered) {
  if (state_ != State::kAwaitingControl) return EndTransfer();
  if (status == kQueueTimeout) {
    // Clearing the length means the report carries no peer frame.
    incoming_length_ = 0;
    return Fail(kAbortTimeout);
  }
  if (QueueFailure f = ReadFailure(status, os_error); f.failed) {
    incoming_length_ = 0;
    pending_end_ = f;
    pending_error_ = kErrQueueRead;
    return StartAbort();
  }

  // A record too short for its header names no sender: it answers nothing.
  if (delivered < kCanRecordHeaderSize) {
    incoming_length_ = 0;
    return KeepWaiting();
  }
  const DeliveredRecord in = DeliveredRecord::In(incoming_, delivered);
  // Only connection frames from this transfer's destination can answer it.
  if (in.header.pf != kPfTpConnection || in.header.sa != destination()) {
    incoming_length_ = 0;
    return KeepWaiting();
  }
  incoming_length_ = in.length();
  // The peer's frame is too short to hold a control byte and a PGN.
  if (incoming_length_ < kTpFrameLength) return Fail(kAbortUnexpectedData);
  switch (incoming_.data[0]) {
    case kTpCmCts: {
      if (!NamesThisPgn()) return KeepWaiting();
      const std::uint8_t packets = incoming_.data[1];
      const std::uint8_t next = incoming_.data[2];
      // A CTS for zero packets asks the sender to hold, and a fresh answer wait starts.
      if (packets == 0) return AwaitControl();  // a hold: wait again
      // Packets are numbered from 1, so 0 names no packet.
      if (next == 0) return Fail(kAbortUnexpectedData);
      packets_left_ = packets;
      next_sequence_ = next;
      // Packet n starts at (n - 1) × kTpPacketPayload: next 3 starts at 2 × kTpPacketPayload.
      offset_ = kTpPacketPayload * (std::uint32_t{next} - 1);
      state_ = State::kSendingPackets;
      return SendNextPacket();
    }
    case kTpCmEoma:
      if (!NamesThisPgn()) return KeepWaiting();
      // The EOMA confirms receipt; the claim is released and nothing is reported.
      return Release();
    case kTpCmAbort:
      if (!NamesThisPgn()) return KeepWaiting();
      // The peer ended the transfer, so no abort goes back to it.
      reason_ = kAbortByPeer;
      return Report();
    default:
      return Fail(kAbortUnexpectedData);
  }
}

TpTxSession::Action TpTxSession::OnReportWritten(QueueFailure result) {
  if (state_ != State::kReporting) return EndTransfer();
  if (result.failed) return {Step::kEndThread, 0, kErrQueueWrite, result.detail};
  return EndTransfer();
}

const CanRecord& TpTxSession::PrepareFinalStatus(std::uint32_t exit_code, std::uint32_t error) {
  // outgoing_ is rebuilt into the final status record. Read and unknown failures leave it empty.
  if (error == kErrUnknown || error == kErrQueueRead) {
    outgoing_.header.length.set(0);
    outgoing_.data[0] = 0;
    outgoing_.data[1] = 0;
    outgoing_.header.tag.set(0);
  } else if (reason_ != kAbortNone) {
    // In kReporting the report is already built in outgoing_.
    if (state_ != State::kReporting) BuildReport();
    outgoing_.header.tag.set(kTagMessageData);
  } else {
    // With no abort reason, outgoing_ still holds the last frame written.
    outgoing_.header.tag.set(kTagFrame);
  }
  outgoing_.header.code.set(exit_code);
  return outgoing_;
}

TpTxSession::Action TpTxSession::AwaitControl() {
  state_ = State::kAwaitingControl;
  return {Step::kReadControl, kTpFirstAnswerTimeoutMs};
}

TpTxSession::Action TpTxSession::KeepWaiting() {
  state_ = State::kAwaitingControl;
  return {
      .step = Step::kReadControl, .timeout_ms = kTpFirstAnswerTimeoutMs, .continues_wait = true};
}

// Only called once the frame is known to carry all eight bytes.
bool TpTxSession::NamesThisPgn() const {
  // Compares data bytes kTpPgnOffset onward with the three PGN bytes of this message.
  return std::equal(pgn_, pgn_ + kTpPgnBytes, incoming_.data + kTpPgnOffset);
}

TpTxSession::Action TpTxSession::StartAbort() {
  // Bytes 1-4 are fill; bytes 5-7 still name the PGN.
  BuildControlFrame(kTpCmAbort, kTpFill, kTpFill, kTpFill, kTpFill);
  state_ = State::kAborting;
  return {Step::kWriteFrame};
}

TpTxSession::Action TpTxSession::Fail(AbortReason reason, bool tell_peer) {
  reason_ = reason;
  return tell_peer ? StartAbort() : Report();
}

TpTxSession::Action TpTxSession::SendNextPacket() {
  AddressTpFrame(outgoing_, kPfTpData, message_.header.ps, message_.header.sa);
  // Post-increment: the next packet takes the following number.
  outgoing_.data[0] = next_sequence_++;
  for (std::uint32_t i = 1; i <= kTpPacketPayload; ++i) {
    // Bytes past the announced size are fill, and bytes within it that never arrived are fill too.
    if (offset_ < size_) {
      outgoing_.data[i] = offset_ < available_ ? message_.data[offset_] : kTpFill;
      ++offset_;
    } else {
      outgoing_.data[i] = kTpFill;
    }
  }
  --packets_left_;
  return {Step::kWriteFrame};
}

TpTxSession::Action TpTxSession::Report() {
  BuildReport();
  state_ = State::kReporting;
  return {Step::kPostReport};
}

TpTxSession::Action TpTxSession::Release() {
  state_ = State::kIdle;
  claimed_ = false;
  return {Step::kRelease};
}

TpTxSession::Action TpTxSession::EndTransfer() {
  // A held claim has to be released before the session is idle again.
  if (claimed_) return Release();
  return Idle();
}

TpTxSession::Action TpTxSession::Idle() {
  state_ = State::kIdle;
  return {Step::kIdle};
}

void TpTxSession::BuildControlFrame(std::uint8_t control_byte, std::uint8_t b1, std::uint8_t b2,
                                    std::uint8_t b3, std::uint8_t b4) {
  AddressTpFrame(outgoing_, kPfTpConnection, message_.header.ps, message_.header.sa);
  outgoing_.data[0] = control_byte;
  outgoing_.data[1] = b1;
  outgoing_.data[2] = b2;
  outgoing_.data[3] = b3;
  outgoing_.data[4] = b4;
  outgoing_.data[5] = pgn_[0];
  outgoing_.data[6] = pgn_[1];
  outgoing_.data[7] = pgn_[2];
}

// The report names the message by its destination and its first two data bytes (the host
// message's command and subcommand); for reasons 1 and 4 the peer's frame follows.
void TpTxSession::BuildReport() {
  CanRecordHeader& h = outgoing_.header;
  h = message_.header;
  h.code.set(MakeCode(kKindSelfTerminated, kThreadTpTx, kErrTpTransmit, reason_));
  h.tag.set(kTagMessageData);
  // A message shorter than two bytes reports 0 for the missing ones.
  for (std::uint32_t i = 0; i < 2; ++i) outgoing_.data[i] = i < available_ ? message_.data[i] : 0;
  std::uint32_t extra = 0;
  if (reason_ == kAbortByPeer || reason_ == kAbortUnexpectedData) {
    // The copy is capped so the two leading bytes and the frame fit in the record.
    extra = std::min<std::uint32_t>(incoming_length_, kMaxRecordData - 2);
    std::memcpy(outgoing_.data + 2, incoming_.data, extra);
  }
  h.length.set(static_cast<std::uint16_t>(2 + extra));
}

}  // namespace zrccc
