#include "serial/codec.h"

#include <algorithm>

namespace zrccc {
namespace {

// The register is fed message bits at the bottom (augmented form), so one step is linear in
// (register, byte): the low register byte and the message byte only move up by eight bits,
// and every polynomial XOR is decided by the register's high byte alone. The table holds the
// XOR pattern that eight shifts of each high byte produce.
constexpr std::uint16_t kCrcPolynomial = 0x8005;

constexpr std::uint16_t CrcStepBitwise(std::uint16_t reg, std::uint8_t byte) {
  std::uint32_t work = (std::uint32_t{reg} << 8) | byte;
  for (int bit = 0; bit < 8; ++bit) {
    work <<= 1;
    if ((work & 0x1000000u) != 0) work ^= std::uint32_t{kCrcPolynomial} << 8;
  }
  return static_cast<std::uint16_t>(work >> 8);
}

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t high = 0; high < table.size(); ++high) {
    table[high] = CrcStepBitwise(static_cast<std::uint16_t>(high << 8), 0);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

constexpr bool NeedsEscape(std::uint8_t byte) {
  return byte == kFrameDelimiter || byte == kFrameEscape;
}

constexpr std::size_t kLengthOffset = 5;
constexpr std::size_t kDataOffset = 6;

}  // namespace

std::uint16_t CrcStep(std::uint16_t reg, std::uint8_t byte) {
  return static_cast<std::uint16_t>(((reg << 8) | byte) ^ kCrcTable[reg >> 8]);
}

//   priority 7, reserved 1, data_page 1, pf/ps/sa 0xFF  ->  FF FF FF F8
//   priority 6, pf 0xEA, ps 0xFF, sa 0x00 (0x18EAFF00)  ->  C7 57 F8 00
IdentifierField PackIdentifier(const IdentifierFields& f) {
  const unsigned top = (f.priority * 4u + f.reserved * 2u + f.data_page) * 8u;
  return {
      static_cast<std::uint8_t>((top & 0xFFu) | (f.pf >> 5)),
      static_cast<std::uint8_t>(((f.pf * 8u) & 0xFFu) | (f.ps >> 5)),
      static_cast<std::uint8_t>(((f.ps * 8u) & 0xFFu) | (f.sa >> 5)),
      static_cast<std::uint8_t>((f.sa * 8u) & 0xFFu),
  };
}

IdentifierFields UnpackIdentifier(const IdentifierField& b) {
  return {
      .priority = static_cast<std::uint8_t>(b[0] >> 5),
      .reserved = static_cast<std::uint8_t>((b[0] >> 4) & 1u),
      .data_page = static_cast<std::uint8_t>((b[0] >> 3) & 1u),
      .pf = static_cast<std::uint8_t>(((b[0] * 32u) & 0xFFu) | (b[1] >> 3)),
      .ps = static_cast<std::uint8_t>(((b[1] * 32u) & 0xFFu) | (b[2] >> 3)),
      .sa = static_cast<std::uint8_t>(((b[2] * 32u) & 0xFFu) | (b[3] >> 3)),
  };
}

// A payload byte that needs stuffing enters the CRC together with its escape; a CRC byte's
// escape does not. Example (data 1E 01 00, CRC 0x831B over the 15 bytes sent):
//   1E  C7 78 00 00 80 03 1B 1E 01 00 00 00 00 00 00  83 1B 1B  1E
//                         ^^ escape, in the CRC          ^^ escape, not in the CRC
std::size_t EncodeFrame(const Payload& payload, std::span<std::uint8_t, kMaxFrameSize> out) {
  std::size_t n = 0;
  out[n++] = kFrameDelimiter;
  std::uint16_t reg = 0;
  for (const std::uint8_t byte : payload) {
    if (NeedsEscape(byte)) {
      out[n++] = kFrameEscape;
      reg = CrcStep(reg, kFrameEscape);
    }
    out[n++] = byte;
    reg = CrcStep(reg, byte);
  }
  reg = CrcStep(CrcStep(reg, 0), 0);
  for (const auto byte : {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)}) {
    if (NeedsEscape(byte)) out[n++] = kFrameEscape;
    out[n++] = byte;
  }
  out[n++] = kFrameDelimiter;
  return n;
}

void PayloadFromRecord(const CanRecordHeader& header, const std::uint8_t* data, Payload& payload) {
  const IdentifierField id = PackIdentifier(
      {header.priority, header.reserved, header.data_page, header.pf, header.ps, header.sa});
  std::copy(id.begin(), id.end(), payload.begin());
  payload[4] = kPayloadMarker;
  const std::size_t length = std::min<std::size_t>(header.length.get(), kMaxFrameData);
  payload[kLengthOffset] = static_cast<std::uint8_t>(length);
  if (length > 0) std::copy_n(data, length, payload.begin() + kDataOffset);
}

bool RecordFromPayload(const Payload& payload, CanRecord& record) {
  const std::uint8_t length = payload[kLengthOffset];
  if (length > kMaxFrameData) return false;
  const IdentifierFields id = UnpackIdentifier({payload[0], payload[1], payload[2], payload[3]});
  CanRecordHeader& h = record.header;
  h.code.set(0);
  h.tag.set(0);
  h.priority = id.priority;
  h.reserved = id.reserved;
  h.data_page = id.data_page;
  h.pf = id.pf;
  h.ps = id.ps;
  h.sa = id.sa;
  h.length.set(length);
  std::copy_n(payload.begin() + kDataOffset, length, record.data);
  return true;
}

// Position counts the stored payload bytes up to 14; the CRC high byte moves it to 15 and
// the low byte moves the parser to kExpectEnd.
FrameParser::Result FrameParser::Feed(std::uint8_t byte) {
  constexpr std::uint8_t kCrcHighSeen = kPayloadSize + 1;
  switch (state_) {
    case State::kHunt:
      if (byte == kFrameDelimiter) {
        position_ = 0;
        crc_ = 0;
        escaped_ = false;
        state_ = State::kInFrame;
      }
      return Result::kNone;

    case State::kInFrame:
      if (escaped_ && !NeedsEscape(byte)) {
        escaped_ = false;
        state_ = State::kHunt;
        return Result::kDiscarded;
      }
      if (!escaped_ && byte == kFrameDelimiter) {
        // A frame cut short: this delimiter starts the next one.
        position_ = 0;
        crc_ = 0;
        return Result::kNone;
      }
      if (!escaped_ && byte == kFrameEscape) {
        escaped_ = true;
        if (position_ < kPayloadSize) crc_ = CrcStep(crc_, kFrameEscape);
        return Result::kNone;
      }
      escaped_ = false;
      crc_ = CrcStep(crc_, byte);
      if (position_ < kPayloadSize) {
        payload_[position_++] = byte;
      } else if (position_ == kPayloadSize) {
        position_ = kCrcHighSeen;
      } else {
        state_ = State::kExpectEnd;
      }
      return Result::kNone;

    case State::kExpectEnd:
      escaped_ = false;
      state_ = State::kHunt;
      return (byte == kFrameDelimiter && crc_ == 0) ? Result::kDelivered : Result::kDiscarded;
  }
  return Result::kNone;
}

}  // namespace zrccc
