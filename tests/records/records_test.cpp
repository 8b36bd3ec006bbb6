// Byte layouts of the records that cross queues and the library boundary. The offsets are
// pinned at compile time; the tests below pin byte order and the field meanings.

#include "host/records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codes.h"
#include "zrccc/zrccc.h"

namespace zrccc {
namespace {

// The exported host message and the internal view of it must agree field by field, because
// the library copies host messages into and out of queues as plain bytes.
static_assert(offsetof(zrccc_host_comms_object, code) == offsetof(HostMessageHeader, code));
// The 4-byte code fills bytes 0 to 3, so each one-byte field after it must sit at the same offset
// in both views. Any padding or reordering in either struct then fails the build here, rather than
// garbling messages that are copied as raw bytes.
static_assert(offsetof(zrccc_host_comms_object, command) == 4);
static_assert(offsetof(HostMessageHeader, command) == 4);
static_assert(offsetof(zrccc_host_comms_object, subcommand) == 5);
static_assert(offsetof(HostMessageHeader, subcommand) == 5);
static_assert(offsetof(zrccc_host_comms_object, address) == 6);
static_assert(offsetof(HostMessageHeader, address) == 6);
// Only the exported struct has its length offset pinned here. The internal little-endian length is
// checked by byte position at run time in ExportedHostMessageReadsAsInternalHeader.
static_assert(offsetof(zrccc_host_comms_object, length) == 7);
// The short and long forms, exported and internal, all start their data at the same offset, so one
// header describes every variant.
static_assert(offsetof(zrccc_host_comms_object, data) == kHostHeaderSize);
static_assert(offsetof(HostMessage, data) == kHostHeaderSize);
static_assert(offsetof(zrccc_host_comms_object_long, data) == kHostHeaderSize);
static_assert(offsetof(LongHostMessage, data) == kHostHeaderSize);
// Equal sizes let the test below copy a whole exported object into the internal type with a single
// memcpy of sizeof internal.
static_assert(sizeof(zrccc_host_comms_object) == sizeof(HostMessage));
static_assert(sizeof(zrccc_host_comms_object_long) == sizeof(LongHostMessage));
// An alignment of 1 means a record can start at any byte of a queue buffer, and the compiler
// cannot add padding between fields.
static_assert(alignof(HostMessage) == 1 && alignof(CanRecord) == 1);

// Each id is one byte followed by 256 text bytes. Thread text runs from 1 to 256, exit text from
// 258 to 513 and error text from 515 to 770, and detail text starts at 772.
static_assert(offsetof(zrccc_return_code_object, thread_id) == 0);
static_assert(offsetof(zrccc_return_code_object, thread_text) == 1);
static_assert(offsetof(zrccc_return_code_object, exit_kind) == 257);
static_assert(offsetof(zrccc_return_code_object, exit_text) == 258);
static_assert(offsetof(zrccc_return_code_object, error_id) == 514);
static_assert(offsetof(zrccc_return_code_object, error_text) == 515);
static_assert(offsetof(zrccc_return_code_object, detail_id) == 771);
static_assert(offsetof(zrccc_return_code_object, detail_text) == 772);

// The long and frame records keep CanRecord's header, so their data starts at the same offset.
static_assert(offsetof(LongCanRecord, data) == kCanRecordHeaderSize);
static_assert(offsetof(FrameRecord, data) == kCanRecordHeaderSize);

TEST(Records, MultiByteFieldsAreLittleEndianBytes) {
  LeU32 u32{};
  // 0x11223344 is stored low byte first: 44 33 22 11.
  u32.set(0x11223344u);
  EXPECT_EQ(u32.bytes[0], 0x44);
  EXPECT_EQ(u32.bytes[1], 0x33);
  EXPECT_EQ(u32.bytes[2], 0x22);
  EXPECT_EQ(u32.bytes[3], 0x11);
  EXPECT_EQ(u32.get(), 0x11223344u);

  LeU16 u16{};
  u16.set(0xABCD);
  EXPECT_EQ(u16.bytes[0], 0xCD);
  EXPECT_EQ(u16.bytes[1], 0xAB);
  EXPECT_EQ(u16.get(), 0xABCD);

  // The untouched 0xEE before the target shows that StoreLe16 writes only at and after the pointer
  // it is given.
  std::uint8_t raw[3] = {0xEE, 0xEE, 0xEE};
  StoreLe16(raw + 1, 0x0201);
  EXPECT_EQ(raw[0], 0xEE);
  EXPECT_EQ(raw[1], 0x01);
  EXPECT_EQ(raw[2], 0x02);
  EXPECT_EQ(LoadLe16(raw + 1), 0x0201);
}

TEST(Records, CanRecordBytesMatchTheLayout) {
  CanRecord r{};
  // The expected bytes below put the code in bytes 0 to 3, the tag in 4 to 7, six one-byte
  // identifier fields in 8 to 13 and the length in 14 and 15, so the header is 16 bytes.
  r.header.code.set(0x04030201u);
  r.header.tag.set(kTagReceived);
  r.header.priority = 6;
  r.header.reserved = 1;
  r.header.data_page = 0;
  r.header.pf = kPfProprietaryA;
  r.header.ps = 0x80;
  r.header.sa = 0x26;
  r.header.length.set(0x0103);
  r.data[0] = 0xD0;
  r.data[41] = 0xD9;

  const std::vector<std::uint8_t> expected = {
      0x01, 0x02, 0x03, 0x04,  // code
      0x04, 0x00, 0x00, 0x00,  // tag
      0x06,                    // priority
      0x01,                    // reserved
      0x00,                    // data_page
      0xEF,                    // pf
      0x80,                    // ps
      0x26,                    // sa
      0x03, 0x01,              // length
      0xD0,                    // data[0]
  };
  EXPECT_EQ(std::vector<std::uint8_t>(r.bytes(), r.bytes() + expected.size()), expected);
  EXPECT_EQ(r.bytes()[kMaxRecordSize - 1], 0xD9);
  // wire_size is the 16 header bytes plus the length field as stored: 16 + 0x0103 = 275.
  EXPECT_EQ(r.wire_size(), 16u + 0x0103u);
}

// A status record is a CanRecord whose first four bytes are the poster's composite code.
TEST(Records, StatusRecordCarriesTheExitCodeLittleEndian) {
  constexpr std::uint32_t kRetriesExhausted = 258;
  CanRecord status{};
  const std::uint32_t exit_code =
      MakeCode(kKindUnhandledError, kThreadSerialRx, kErrQueueWrite, kRetriesExhausted);
  status.header.code.set(exit_code);
  status.header.tag.set(kTagReceived);
  ASSERT_EQ(exit_code, 2'401'100'258u);
  // 2,401,100,258 = 0x8F1D'E1E2
  EXPECT_EQ(status.bytes()[0], 0xE2);
  EXPECT_EQ(status.bytes()[1], 0xE1);
  EXPECT_EQ(status.bytes()[2], 0x1D);
  EXPECT_EQ(status.bytes()[3], 0x8F);
  // Byte 4 is the low byte of the little-endian tag.
  EXPECT_EQ(status.bytes()[4], kTagReceived);
  // The length was left at zero, so the status record travels as its header alone.
  EXPECT_EQ(status.wire_size(), kCanRecordHeaderSize);
}

TEST(Records, ExportedHostMessageReadsAsInternalHeader) {
  zrccc_host_comms_object exported{};
  exported.code = 601'300'002u;
  exported.command = 0x85;
  exported.subcommand = 0x12;
  exported.address = 0x80;
  exported.length = 0x0206;
  exported.data[0] = 0xA0;
  exported.data[41] = 0xA9;

  HostMessage internal{};
  // Copying raw bytes is exactly what the library does across the boundary, so the internal
  // accessors must decode the exported values.
  std::memcpy(&internal, &exported, sizeof internal);
  EXPECT_EQ(internal.header.code.get(), 601'300'002u);
  EXPECT_EQ(internal.header.command, 0x85);
  EXPECT_EQ(internal.header.subcommand, 0x12);
  EXPECT_EQ(internal.header.address, 0x80);
  EXPECT_EQ(internal.header.length.get(), 0x0206);
  // The unaligned length sits in bytes 7 and 8, low byte first.
  EXPECT_EQ(internal.bytes()[7], 0x06);
  EXPECT_EQ(internal.bytes()[8], 0x02);
  EXPECT_EQ(internal.data[0], 0xA0);
  EXPECT_EQ(internal.data[41], 0xA9);
  // Host messages use the same size rule as records: header size plus length, here kHostHeaderSize
  // + 518.
  EXPECT_EQ(internal.wire_size(), kHostHeaderSize + 0x0206u);
}

struct PgnCase {
  const char* name;
  std::uint8_t reserved, data_page, pf, ps;
  std::uint32_t pgn;
};

// Below pf 240 the PGN is pf << 8 and ps is dropped, for example 0xEF with 0x80 gives 0xEF00. From
// 240 up, ps becomes the low byte: 240 with 0x55 gives 0xF055. The data page adds bit 16 and the
// reserved bit adds bit 17.
TEST(Records, PgnDropsPsBelowPf240AndAddsDataPage) {
  const PgnCase cases[] = {
      {"proprietary A, destination ignored", 0, 0, 0xEF, 0x80, 0xEF00},
      {"commanded address", 0, 0, 0xFE, 0xD8, 0xFED8},
      {"address claimed", 0, 0, 0xEE, 0xFF, 0xEE00},
      {"transport connection", 0, 0, 0xEC, 0x26, 0xEC00},
      {"transport data", 0, 0, 0xEB, 0x26, 0xEB00},
      {"last destination-specific pf", 0, 0, 239, 0x55, 0xEF00},
      {"first broadcast pf adds ps", 0, 0, 240, 0x55, 0xF055},
      {"data page", 0, 1, 0xEF, 0x10, 0x1EF00},
      {"data page, broadcast", 0, 1, 0xFF, 0xFF, 0x1FFFF},
      // The reserved (extended data page) bit is PGN bit 17, as transport frames carry it.
      {"reserved bit above the data page", 1, 0, 0xEA, 0x00, 0x2EA00},
  };
  for (const PgnCase& c : cases) {
    CanRecordHeader h{};
    h.reserved = c.reserved;
    h.data_page = c.data_page;
    h.pf = c.pf;
    h.ps = c.ps;
    // The case name is streamed so a failure shows which row broke.
    EXPECT_EQ(Pgn(h), c.pgn) << c.name;
  }
}

}  // namespace
}  // namespace zrccc
