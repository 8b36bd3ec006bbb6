#pragma once
/// Byte-exact records that travel between the library's threads and through its queues.
/// Every field is a byte or a little-endian byte group, so the layouts hold on any host and a
/// record is written to a queue as its first 16 + length bytes, unchanged.
///
/// CanRecord, one CAN frame or one message inside the library:
///   offset 0  code      u32  0 for a frame or message; a composite code in a status record
///   offset 4  tag       u32  what a status record holds (kTag* below)
///   offset 8  priority  u8   identifier bits 28-26
///   offset 9  reserved  u8   identifier bit 25
///   offset 10 data_page u8   identifier bit 24
///   offset 11 pf        u8   PDU format, identifier bits 23-16
///   offset 12 ps        u8   destination (pf < 240) or group extension, bits 15-8
///   offset 13 sa        u8   source address, bits 7-0
///   offset 14 length    u16  data bytes that follow
///   offset 16 data

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zrccc {

/// A little-endian unsigned integer of N bytes, stored as bytes (alignment 1, no padding).
template <typename T, std::size_t N>
struct LeInt {
  std::uint8_t bytes[N];

  constexpr T get() const {
    T v = 0;
    for (std::size_t i = N; i-- > 0;) v = static_cast<T>((v << 8) | bytes[i]);
    return v;
  }
  constexpr void set(T v) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
};
using LeU16 = LeInt<std::uint16_t, 2>;
using LeU32 = LeInt<std::uint32_t, 4>;

inline std::uint16_t LoadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void StoreLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline constexpr std::size_t kCanRecordHeaderSize = 16;
inline constexpr std::size_t kMaxRecordData = 42;       // queues 0, 3, 4, 5, 7
inline constexpr std::size_t kMaxLongRecordData = 512;  // queue 6
inline constexpr std::size_t kMaxFrameData = 8;         // one CAN frame
inline constexpr std::size_t kMaxRecordSize = kCanRecordHeaderSize + kMaxRecordData;          // 58
inline constexpr std::size_t kMaxLongRecordSize = kCanRecordHeaderSize + kMaxLongRecordData;  // 528

/// Values of `tag` in status records.
inline constexpr std::uint32_t kTagReceived = 4;       // a frame or message as received
inline constexpr std::uint32_t kTagFrame = 8;          // a transport frame being handled
inline constexpr std::uint32_t kTagMessageData = 128;  // message data only

/// Parameter groups.
inline constexpr std::uint8_t kPfProprietaryA = 0xEF;      // PGN 61184
inline constexpr std::uint8_t kPfCommandedAddress = 0xFE;  // PGN 65240 with ps 0xD8
inline constexpr std::uint8_t kPsCommandedAddress = 0xD8;
inline constexpr std::uint8_t kPfAddressClaimed = 0xEE;  // PGN 60928
inline constexpr std::uint8_t kPfTpConnection = 0xEC;    // PGN 60416, TP.CM
inline constexpr std::uint8_t kPfTpData = 0xEB;          // PGN 60160, TP.DT
inline constexpr std::uint8_t kPfFirstPdu2 = 240;        // pf >= 240: ps is a group extension

/// TP.CM control bytes (data[0]).
inline constexpr std::uint8_t kTpCmRts = 16;
inline constexpr std::uint8_t kTpCmCts = 17;
inline constexpr std::uint8_t kTpCmEoma = 19;
inline constexpr std::uint8_t kTpCmBam = 32;
inline constexpr std::uint8_t kTpCmAbort = 255;

inline constexpr std::uint8_t kDefaultPriority = 6;
inline constexpr std::uint8_t kNoSessionPeer = 0xFF;

struct CanRecordHeader {
  LeU32 code;
  LeU32 tag;
  std::uint8_t priority;
  std::uint8_t reserved;
  std::uint8_t data_page;
  std::uint8_t pf;
  std::uint8_t ps;
  std::uint8_t sa;
  LeU16 length;
};
static_assert(sizeof(CanRecordHeader) == kCanRecordHeaderSize);
static_assert(alignof(CanRecordHeader) == 1);
static_assert(offsetof(CanRecordHeader, code) == 0);
static_assert(offsetof(CanRecordHeader, tag) == 4);
static_assert(offsetof(CanRecordHeader, priority) == 8);
static_assert(offsetof(CanRecordHeader, reserved) == 9);
static_assert(offsetof(CanRecordHeader, data_page) == 10);
static_assert(offsetof(CanRecordHeader, pf) == 11);
static_assert(offsetof(CanRecordHeader, ps) == 12);
static_assert(offsetof(CanRecordHeader, sa) == 13);
static_assert(offsetof(CanRecordHeader, length) == 14);

/// A record buffer with room for `DataCapacity` data bytes. `CanRecord` (58 bytes) is the
/// buffer of every queue but queue 6; `LongCanRecord` (528 bytes) holds a long message.
template <std::size_t DataCapacity>
struct BasicCanRecord {
  CanRecordHeader header;
  std::uint8_t data[DataCapacity];

  static constexpr std::size_t kDataCapacity = DataCapacity;

  /// The bytes that go into a queue: header and `length` data bytes. The caller keeps
  /// `length` within the capacity.
  std::size_t wire_size() const { return kCanRecordHeaderSize + header.length.get(); }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this); }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }
};
/// Makes `record` a status record that carries its code alone: `length` 0 and the first two
/// data bytes, which a report reads as command and subcommand, 0.
template <std::size_t N>
void MakeCodeOnlyStatus(BasicCanRecord<N>& record, std::uint32_t code) {
  static_assert(N >= 2);
  record.header.code.set(code);
  record.header.length.set(0);
  record.data[0] = 0;
  record.data[1] = 0;
}
/// Makes `record` a worker's final status record for `exit_code` and returns the bytes to
/// post: the record itself when it is what the failure was about (its data cut to the 42
/// bytes a status record holds), else the code alone.
template <std::size_t N>
std::span<const std::uint8_t> FinalStatus(BasicCanRecord<N>& record, std::uint32_t exit_code,
                                          bool about_this_record) {
  if (about_this_record) {
    record.header.code.set(exit_code);
    if (record.header.length.get() > kMaxRecordData) {
      record.header.length.set(static_cast<std::uint16_t>(kMaxRecordData));
    }
  } else {
    MakeCodeOnlyStatus(record, exit_code);
  }
  return {record.bytes(), record.wire_size()};
}

using CanRecord = BasicCanRecord<kMaxRecordData>;
using LongCanRecord = BasicCanRecord<kMaxLongRecordData>;
using FrameRecord = BasicCanRecord<kMaxFrameData>;
static_assert(sizeof(CanRecord) == kMaxRecordSize);
static_assert(sizeof(LongCanRecord) == kMaxLongRecordSize);
static_assert(sizeof(FrameRecord) == 24);
static_assert(offsetof(CanRecord, data) == kCanRecordHeaderSize);

/// The parameter group number of a record: the destination-specific groups (pf < 240) have
/// a low byte of 0.
constexpr std::uint32_t Pgn(const CanRecordHeader& h) {
  std::uint32_t pgn = (std::uint32_t{h.reserved} << 17) | (std::uint32_t{h.data_page} << 16) |
                      (std::uint32_t{h.pf} << 8);
  if (h.pf >= kPfFirstPdu2) pgn |= h.ps;
  return pgn;
}

/// Host message layout (the exported zrccc_host_comms_object), as bytes:
///   offset 0 code u32, 4 command, 5 subcommand, 6 address, 7 length u16 (unaligned), 9 data
inline constexpr std::size_t kHostHeaderSize = 9;
inline constexpr std::size_t kHostShortData = 42;
inline constexpr std::size_t kHostLongData = 512;
inline constexpr std::size_t kHostShortSize = kHostHeaderSize + kHostShortData;  // 51
inline constexpr std::size_t kHostLongSize = kHostHeaderSize + kHostLongData;    // 521
/// A long message becomes a record of length + 2 data bytes, at most 512.
inline constexpr std::size_t kHostLongMaxLength = kHostLongData - 2;  // 510

struct HostMessageHeader {
  LeU32 code;
  std::uint8_t command;
  std::uint8_t subcommand;
  std::uint8_t address;
  LeU16 length;
};
static_assert(sizeof(HostMessageHeader) == kHostHeaderSize);
static_assert(offsetof(HostMessageHeader, length) == 7);

template <std::size_t DataCapacity>
struct BasicHostMessage {
  HostMessageHeader header;
  std::uint8_t data[DataCapacity];

  std::size_t wire_size() const { return kHostHeaderSize + header.length.get(); }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this); }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }
};
using HostMessage = BasicHostMessage<kHostShortData>;
using LongHostMessage = BasicHostMessage<kHostLongData>;
static_assert(sizeof(HostMessage) == kHostShortSize);
static_assert(sizeof(LongHostMessage) == kHostLongSize);

/// A record or host message as one queue read delivered it. A queue passes on what its writer
/// wrote, but a reader trusts no more than arrived: header bytes that did not arrive read as
/// 0, and the data to trust is what the header's `length` claims, cut to the bytes that
/// arrived after the header. Every reader of a queue looks at what it read through this view.
///
/// A CanRecord of 20 bytes whose length field says 6 is header + data[0..4); one of 10 bytes
/// has a header ending in six zero bytes (length 0) and no data.
template <typename Header>
struct Delivered {
  static constexpr std::size_t kHeaderSize = sizeof(Header);

  Header header{};
  std::span<const std::uint8_t> data;

  /// The view of `bytes`: exactly the bytes one read delivered.
  static Delivered Of(std::span<const std::uint8_t> bytes) {
    Delivered view;
    const std::size_t header_bytes = bytes.size() < kHeaderSize ? bytes.size() : kHeaderSize;
    if (header_bytes > 0) std::memcpy(&view.header, bytes.data(), header_bytes);
    if (bytes.size() > kHeaderSize) {
      const std::size_t arrived = bytes.size() - kHeaderSize;
      const std::size_t claimed = view.header.length.get();
      view.data = bytes.subspan(kHeaderSize, claimed < arrived ? claimed : arrived);
    }
    return view;
  }
  /// The view of a buffer (a record or host message) into which a read delivered
  /// `delivered` bytes; a count beyond the buffer is cut to it.
  template <typename Buffer>
  static Delivered In(const Buffer& buffer, std::uint32_t delivered) {
    const std::size_t size = delivered < sizeof(Buffer) ? delivered : sizeof(Buffer);
    return Of(std::span<const std::uint8_t>(buffer.bytes(), size));
  }

  /// The trusted data length, as a length field holds it.
  std::uint16_t length() const { return static_cast<std::uint16_t>(data.size()); }
  /// The header as it may be passed on: `length` says the trusted data length.
  Header trusted_header() const {
    Header h = header;
    h.length.set(length());
    return h;
  }
};
using DeliveredRecord = Delivered<CanRecordHeader>;
using DeliveredMessage = Delivered<HostMessageHeader>;

/// Makes a record buffer into which a read delivered `delivered` bytes say no more than
/// arrived, so that it can be passed on as it stands: wire_size() is then at most what was
/// delivered (or the header alone). Returns the view of what arrived.
template <std::size_t N>
DeliveredRecord Settle(BasicCanRecord<N>& record, std::uint32_t delivered) {
  const DeliveredRecord view = DeliveredRecord::In(record, delivered);
  record.header = view.trusted_header();
  return view;
}

}  // namespace zrccc
