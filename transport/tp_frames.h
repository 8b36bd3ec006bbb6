#pragma once
/// Transport-protocol frames (connection mode) as this system writes and reads them. Pure
/// helpers: no threads, no I/O, no allocation.
///
/// Byte order: the converter and every peer of this system expect the message size and the
/// PGN inside TP.CM frames most significant byte first. Keep it that way even though the
/// published protocol puts the least significant byte first; peers rely on it.
///
/// RTS for a 20-byte Proprietary A message (PGN 0x00EF00), sent by 0x1C to 0x80:
///   pf EC  ps 80  sa 1C  data 10 00 14 03 FF 00 EF 00
///                              |  size  |  |  |  PGN, page bits first
///                              RTS      |  no limit per CTS
///                                       packet count
/// CTS for all 3 packets from packet 1:     11 03 01 FF FF 00 EF 00
/// TP.DT packet 3 of that message:   pf EB  03 d14 d15 d16 d17 d18 d19 FF
/// EOMA for 20 bytes in 3 packets:          13 00 14 03 FF 00 EF 00
/// Connection Abort (no reason on the bus): FF FF FF FF FF 00 EF 00

#include <algorithm>
#include <cstdint>

#include "contracts/records.h"

namespace zrccc {

/// Data bytes carried by one TP.DT packet after its sequence number.
inline constexpr std::uint32_t kTpPacketPayload = 7;
/// Every frame a transport thread sends carries 8 data bytes and goes into SerialTxQueue
/// as header + 8 bytes.
inline constexpr std::uint32_t kTpFrameLength = 8;
inline constexpr std::uint32_t kTpFrameWireSize = kCanRecordHeaderSize + kTpFrameLength;  // 24

/// How long a transfer waits for its peer: the first answer after an RTS (transmit) or after
/// the opening CTS (receive), and each further frame of an incoming transfer.
inline constexpr std::uint32_t kTpFirstAnswerTimeoutMs = 1250;
inline constexpr std::uint32_t kTpNextFrameTimeoutMs = 250;
/// The transmit thread tests the session bytes this often while another transfer runs.
inline constexpr std::uint32_t kTpClaimPollMs = 10;

/// The largest message this node accepts from a peer: the data room of one CanRecord.
inline constexpr std::uint32_t kTpMaxReceiveSize = kMaxRecordData;  // 42
/// Retransmission CTSs an incoming transfer may ask for before it is given up.
inline constexpr std::uint8_t kTpMaxRetransmits = 3;
/// RTS byte 4: the sender puts no limit on the packets per CTS.
inline constexpr std::uint8_t kTpNoPacketLimit = 0xFF;
inline constexpr std::uint8_t kTpFill = 0xFF;

/// Byte 5 of an RTS, CTS, EOMA or abort: bit 0 the data page, bit 1 the reserved bit.
inline constexpr std::uint8_t kTpPageBit = 0x01;
inline constexpr std::uint8_t kTpReservedBit = 0x02;
/// Bytes 5-7 of an RTS, CTS, EOMA or abort: the PGN of the message they are about.
inline constexpr std::uint32_t kTpPgnOffset = 5;
inline constexpr std::uint32_t kTpPgnBytes = 3;

/// 0xFF addresses every node and 0xFE is the source of a node that has no address: no node
/// sends from either, so neither can be the peer of a transfer. 0xFF is also what a session
/// byte holds when it is free, so it must never be stored as a claim.
inline constexpr std::uint8_t kGlobalAddress = 0xFF;
inline constexpr std::uint8_t kNullAddress = 0xFE;
static_assert(kGlobalAddress == kNoSessionPeer);
constexpr bool IsNodeAddress(std::uint8_t address) {
  return address < kNullAddress;
}

/// Packets needed for `size` data bytes, as the one-byte count the RTS carries.
constexpr std::uint8_t TpPacketCount(std::uint32_t size) {
  return static_cast<std::uint8_t>((size + kTpPacketPayload - 1) / kTpPacketPayload);
}

/// What a transport session asks its thread to do next, for either direction's `Step`s.
template <typename Step>
struct TpAction {
  Step step;
  std::uint32_t timeout_ms = 0;  // a read of a new wait: its length
  std::uint32_t error = 0;       // kEndThread: error id (10 or 11)
  std::uint32_t detail = 0;      // kEndThread: its detail
  bool flush_control = false;    // transmit, kWriteFrame: discard every queued answer first
  bool continues_wait = false;   // a read that goes on with the wait already running
};

/// Sets the identifier and length of a frame this node sends: priority 6, reserved and data
/// page 0, 8 data bytes; `code` and `tag` carry nothing.
template <std::size_t N>
void AddressTpFrame(BasicCanRecord<N>& frame, std::uint8_t pf, std::uint8_t destination,
                    std::uint8_t source) {
  static_assert(N >= kTpFrameLength);
  frame.header.code.set(0);
  frame.header.tag.set(0);
  frame.header.priority = kDefaultPriority;
  frame.header.reserved = 0;
  frame.header.data_page = 0;
  frame.header.pf = pf;
  frame.header.ps = destination;
  frame.header.sa = source;
  frame.header.length.set(static_cast<std::uint16_t>(kTpFrameLength));
}

}  // namespace zrccc
