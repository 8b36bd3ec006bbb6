// Byte layouts of the records that cross queues and the library boundary. The offsets are
// pinned at compile time; the tests below pin byte order and the field meanings.

#include "contracts/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "contracts/codes.h"
#include "zrccc/zrccc.h"

namespace zrccc {
namespace {

// The exported host message and the internal view of it must agree field by field, because
// the library copies host messages into and out of queues as plain bytes.
static_assert(offsetof(zrccc_host_comms_object, code) == offsetof(HostMessageHeader, code));
static_assert(offsetof(zrccc_host_comms_object, command) == 4);
static_assert(offsetof(HostMessageHeader, command) == 4);
static_assert(offsetof(zrccc_host_comms_object, subcommand) == 5);
static_assert(offsetof(HostMessageHeader, subcommand) == 5);
static_assert(offsetof(zrccc_host_comms_object, address) == 6);
static_assert(offsetof(HostMessageHeader, address) == 6);
static_assert(offsetof(zrccc_host_comms_object, length) == 7);
static_assert(offsetof(zrccc_host_comms_object, data) == kHostHeaderSize);
static_assert(offsetof(HostMessage, data) == kHostHeaderSize);
static_assert(offsetof(zrccc_host_comms_object_long, data) == kHostHeaderSize);
static_assert(offsetof(LongHostMessage, data) == kHostHeaderSize);
static_assert(sizeof(zrccc_host_comms_object) == sizeof(HostMessage));
static_assert(sizeof(zrccc_host_comms_object_long) == sizeof(LongHostMessage));
static_assert(alignof(HostMessage) == 1 && alignof(CanRecord) == 1);

static_assert(offsetof(zrccc_return_code_object, thread_id) == 0);
static_assert(offsetof(zrccc_return_code_object, thread_text) == 1);
static_assert(offsetof(zrccc_return_code_object, exit_kind) == 257);
static_assert(offsetof(zrccc_return_code_object, exit_text) == 258);
static_assert(offsetof(zrccc_return_code_object, error_id) == 514);
static_assert(offsetof(zrccc_return_code_object, error_text) == 515);
static_assert(offsetof(zrccc_return_code_object, detail_id) == 771);
static_assert(offsetof(zrccc_return_code_object, detail_text) == 772);

static_assert(offsetof(LongCanRecord, data) == kCanRecordHeaderSize);
static_assert(offsetof(FrameRecord, data) == kCanRecordHeaderSize);

TEST(Records, MultiByteFieldsAreLittleEndianBytes) {
  LeU32 u32{};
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

  std::uint8_t raw[3] = {0xEE, 0xEE, 0xEE};
  StoreLe16(raw + 1, 0x0201);
  EXPECT_EQ(raw[0], 0xEE);
  EXPECT_EQ(raw[1], 0x01);
  EXPECT_EQ(raw[2], 0x02);
  EXPECT_EQ(LoadLe16(raw + 1), 0x0201);
}

TEST(Records, CanRecordBytesMatchTheLayout) {
  CanRecord r{};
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
  EXPECT_EQ(status.bytes()[4], kTagReceived);
  EXPECT_EQ(status.wire_size(), kCanRecordHeaderSize);
}

// The exported record lines up with the library's host message field for field. Its integers
// are the host's own: on a little-endian host the very bytes of the library's form, on a
// big-endian one reversed (the API converts them; tests/comms_core/host_byte_order_test.cpp).
TEST(Records, ExportedHostMessageReadsAsInternalHeader) {
  constexpr bool kLittle = std::endian::native == std::endian::little;
  zrccc_host_comms_object exported{};
  exported.code = 601'300'002u;
  exported.command = 0x85;
  exported.subcommand = 0x12;
  exported.address = 0x80;
  exported.length = 0x0206;
  exported.data[0] = 0xA0;
  exported.data[41] = 0xA9;

  HostMessage internal{};
  std::memcpy(&internal, &exported, sizeof internal);
  const std::uint16_t length = kLittle ? 0x0206 : 0x0602;
  EXPECT_EQ(internal.header.code.get(),
            kLittle ? 601'300'002u : 0x221C'D723u);  // 0x23D71C22 reversed
  EXPECT_EQ(internal.header.command, 0x85);
  EXPECT_EQ(internal.header.subcommand, 0x12);
  EXPECT_EQ(internal.header.address, 0x80);
  EXPECT_EQ(internal.header.length.get(), length);
  // The unaligned length sits in bytes 7 and 8, in the host's order.
  EXPECT_EQ(internal.bytes()[7], kLittle ? 0x06 : 0x02);
  EXPECT_EQ(internal.bytes()[8], kLittle ? 0x02 : 0x06);
  EXPECT_EQ(internal.data[0], 0xA0);
  EXPECT_EQ(internal.data[41], 0xA9);
  EXPECT_EQ(internal.wire_size(), kHostHeaderSize + length);
}

struct PgnCase {
  const char* name;
  std::uint8_t reserved, data_page, pf, ps;
  std::uint32_t pgn;
};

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
    EXPECT_EQ(Pgn(h), c.pgn) << c.name;
  }
}

// What a reader trusts of a read: header bytes that did not arrive read as 0 and the data is
// the length field cut to the bytes after the header, also for a count beyond the buffer.
TEST(Records, DeliveredRecordTrustsOnlyWhatArrived) {
  struct Case {
    const char* rule;
    std::uint16_t length_field;
    std::uint32_t delivered;
    std::uint16_t trusted;
    bool sa_arrived;
  };
  const Case cases[] = {
      {"whole record", 6, 22, 6, true},
      {"length beyond the bytes read is cut", 40, 20, 4, true},
      {"length beyond the buffer is cut", 0xFFFF, 58, 42, true},
      {"a count beyond the buffer is cut to it", 0xFFFF, 9999, 42, true},
      {"bytes past the length are not data", 2, 58, 2, true},
      {"header alone", 8, 16, 0, true},
      {"short header gives length 0", 8, 10, 0, false},
      {"sa is the last byte before the length", 8, 14, 0, true},
      {"nothing delivered", 8, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    CanRecord r{};
    r.header.code.set(0x01020304);
    r.header.sa = 0x77;
    r.header.length.set(c.length_field);
    for (std::size_t i = 0; i < kMaxRecordData; ++i) r.data[i] = static_cast<std::uint8_t>(i + 1);

    const DeliveredRecord view = DeliveredRecord::In(r, c.delivered);
    EXPECT_EQ(view.length(), c.trusted);
    EXPECT_TRUE(view.data.empty() || view.data.data() == r.data);
    EXPECT_EQ(view.header.sa, c.sa_arrived ? 0x77 : 0);
    EXPECT_EQ(view.header.code.get(), c.delivered >= 4 ? 0x01020304u : 0u);
    EXPECT_EQ(view.trusted_header().length.get(), c.trusted);
    EXPECT_EQ(view.header.length.get(), c.delivered >= 16 ? c.length_field : 0);

    // Settled in place, the buffer says what the view says and no more than arrived.
    const DeliveredRecord settled = Settle(r, c.delivered);
    EXPECT_EQ(settled.length(), c.trusted);
    EXPECT_EQ(r.header.length.get(), c.trusted);
    EXPECT_EQ(r.header.sa, c.sa_arrived ? 0x77 : 0);
    EXPECT_LE(r.wire_size(), std::max<std::size_t>(c.delivered, kCanRecordHeaderSize));
    EXPECT_EQ(r.data[0], 1) << "data bytes are left as they are";
  }
}

TEST(Records, DeliveredMessageReadsTheHostHeader) {
  // A host message of 9 + 3 bytes whose length field claims 5.
  const std::vector<std::uint8_t> bytes = {0, 0, 0, 0, 7, 1, 0x26, 5, 0, 0xA1, 0xA2, 0xA3};
  const DeliveredMessage whole = DeliveredMessage::Of(bytes);
  EXPECT_EQ(whole.header.command, 7);
  EXPECT_EQ(whole.header.subcommand, 1);
  EXPECT_EQ(whole.header.address, 0x26);
  EXPECT_EQ(whole.header.length.get(), 5);
  ASSERT_EQ(whole.length(), 3);
  EXPECT_EQ(whole.data[2], 0xA3);

  const DeliveredMessage cut = DeliveredMessage::Of(std::span(bytes).first(6));
  EXPECT_EQ(cut.header.subcommand, 1);
  EXPECT_EQ(cut.header.address, 0);
  EXPECT_TRUE(cut.data.empty());
}

// A worker's last word: the record the failure was about (cut to what a status record holds)
// or the code alone.
TEST(Records, FinalStatusCarriesTheRecordOrTheCodeAlone) {
  LongCanRecord r{};
  r.header.sa = 0x26;
  r.header.length.set(300);
  for (std::size_t i = 0; i < 300; ++i) r.data[i] = static_cast<std::uint8_t>(i + 1);

  const auto kept = FinalStatus(r, 901'100'258u, /*about_this_record=*/true);
  EXPECT_EQ(r.header.code.get(), 901'100'258u);
  EXPECT_EQ(r.header.sa, 0x26);
  EXPECT_EQ(kept.size(), kMaxRecordSize);
  EXPECT_EQ(kept.data(), r.bytes());
  EXPECT_EQ(kept[kCanRecordHeaderSize + kMaxRecordData - 1], kMaxRecordData);

  const auto code_only = FinalStatus(r, 200'300'000u, /*about_this_record=*/false);
  EXPECT_EQ(r.header.code.get(), 200'300'000u);
  EXPECT_EQ(code_only.size(), kCanRecordHeaderSize);
  EXPECT_EQ(r.data[0], 0);
  EXPECT_EQ(r.data[1], 0);
}

}  // namespace
}  // namespace zrccc
