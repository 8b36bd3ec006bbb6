#pragma once
/// The serial frame exchanged with the converter: one frame per CAN frame, in both directions.
/// Pure code: no threads, no I/O, no allocation, no locks. A bad frame is simply not delivered.
///
/// Payload (14 bytes, always all 14):
///   0-3  identifier field: the 29-bit identifier × 8, big-endian (lowest three bits 0)
///   4    0x80
///   5    data length, 0 to 8
///   6-13 data bytes; bytes past the length are not significant
/// Frame: 0x1E, stuffed payload, stuffed CRC high and low byte, 0x1E. A payload or CRC byte
/// equal to 0x1E or 0x1B goes out as 0x1B followed by the byte. The CRC (poly 0x8005, init 0,
/// no reflection, no final XOR) covers the payload as sent, including the escape bytes in
/// front of payload bytes, and nothing else.
///
/// Example, priority 6, pf 0xEA, ps 0xFF, sa 0x00, data 00 EE 00:
///   1E  C7 57 F8 00  80  03  00 EE 00 00 00 00 00 00  EA 26  1E
///       identifier   ..  len data (8)                 CRC

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "contracts/records.h"

namespace zrccc {

inline constexpr std::uint8_t kFrameDelimiter = 0x1E;
inline constexpr std::uint8_t kFrameEscape = 0x1B;
inline constexpr std::uint8_t kPayloadMarker = 0x80;
inline constexpr std::size_t kPayloadSize = 14;
inline constexpr std::size_t kMinFrameSize = 18;
inline constexpr std::size_t kMaxFrameSize = 34;

using Payload = std::array<std::uint8_t, kPayloadSize>;
using IdentifierField = std::array<std::uint8_t, 4>;

/// The six identifier bytes of a record, in record order.
struct IdentifierFields {
  std::uint8_t priority;
  std::uint8_t reserved;
  std::uint8_t data_page;
  std::uint8_t pf;
  std::uint8_t ps;
  std::uint8_t sa;
  friend bool operator==(const IdentifierFields&, const IdentifierFields&) = default;
};

/// Feeds one byte through the CRC register, message bits entering at the bottom. The CRC of a
/// sequence is the register after the sequence and two zero bytes.
std::uint16_t CrcStep(std::uint16_t reg, std::uint8_t byte);

/// Inputs outside their ranges (priority 0-7, reserved and data_page 0-1) are not masked.
IdentifierField PackIdentifier(const IdentifierFields& fields);
IdentifierFields UnpackIdentifier(const IdentifierField& field);

/// Writes the frame for `payload` into `out`; returns its length, 18 to 34.
std::size_t EncodeFrame(const Payload& payload, std::span<std::uint8_t, kMaxFrameSize> out);

/// Fills the identifier, marker, length and data bytes of `payload` from a record carrying at
/// most 8 data bytes (a longer one is cut to 8). Data bytes past the length are left as they
/// were.
void PayloadFromRecord(const CanRecordHeader& header, const std::uint8_t* data, Payload& payload);

/// Builds a record (tag and code 0) from a delivered payload. Returns false, leaving `record`
/// unchanged, when the length byte exceeds 8: such a frame is dropped.
bool RecordFromPayload(const Payload& payload, CanRecord& record);

/// Byte-at-a-time receive parser, one per receiving thread; starts in kHunt.
class FrameParser {
 public:
  enum class State : std::uint8_t { kHunt, kInFrame, kExpectEnd };
  enum class Result : std::uint8_t {
    kNone,       // nothing to act on
    kDelivered,  // a complete payload with a good CRC is in payload()
    kDiscarded,  // a frame was dropped (escape followed by a wrong byte, bad end byte or CRC)
  };

  Result Feed(std::uint8_t byte);
  /// The last delivered payload; valid until the next Feed.
  const Payload& payload() const { return payload_; }
  State state() const { return state_; }

 private:
  State state_ = State::kHunt;
  std::uint8_t position_ = 0;
  bool escaped_ = false;
  std::uint16_t crc_ = 0;
  Payload payload_{};
};

}  // namespace zrccc
