/*
 * Checks how status records become host reports. ReportFromStatus copies the record's code and
 * then, depending on the code and the tag, forwards the raw data, decodes it into host form, keeps
 * only the header, or keeps only the code. ExitReport and FinalReport build header-only reports
 * from a code. Records are built as bytes by Status and converted into a message pre-filled with
 * 0xCC; every case expects the message's code to equal the record's first four bytes. The second
 * table holds records too short for their header or length field, which must give length 0 or just
 * the bytes present.
 */
#include "host/watchdog_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "contracts/codes.h"

namespace zrccc {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPs = 0x26;
constexpr std::uint8_t kSa = 0x45;

/// A status record with code, tag, pf, ps 0x26, sa 0x45 and the given data.
Bytes Status(std::uint32_t code, std::uint32_t tag, std::uint8_t pf, const Bytes& data,
             int length_field = -1) {
  // A non-negative length_field replaces the real data size, so a record can claim more bytes than
  // follow it.
  const auto length = static_cast<std::uint16_t>(
      length_field < 0 ? data.size() : static_cast<std::size_t>(length_field));
  // Lays out 16 header bytes: code and tag little-endian in bytes 0 to 7, 6 in byte 8, bytes 9 and
  // 10 left zero, then pf, ps, sa and the little-endian length.
  Bytes b(16);
  for (int i = 0; i < 4; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(code >> (8 * i));
    b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(tag >> (8 * i));
  }
  b[8] = 6;
  b[11] = pf;
  b[12] = kPs;
  b[13] = kSa;
  b[14] = static_cast<std::uint8_t>(length);
  b[15] = static_cast<std::uint8_t>(length >> 8);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::uint32_t CodeOf(const Bytes& record) {
  std::uint32_t code = 0;
  // Walks bytes 3 down to 0, so the code is read little-endian, as Status writes it. This also
  // works on a record cut right after its code.
  for (std::size_t i = 4; i-- > 0;) code = code << 8 | record[i];
  return code;
}

struct Case {
  const char* rule;
  Bytes record;
  std::uint8_t command, subcommand, address;
  Bytes data;
};

// In host form kSix is command 7, subcommand 1 and four data bytes. Cases that decode it expect
// exactly that split; cases that forward it raw expect all six bytes.
const Bytes kSix{7, 1, 0xA1, 0xA2, 0xA3, 0xA4};

TEST(WatchdogReport, ConversionTable) {
  const Bytes forty_two(42, 0x42);
  // Raw-forwarded cases keep command 0 and mark frame kinds in the subcommand. For example,
  // multipacket transmit with tag kTagFrame gives 1 for pf 0xEC and 2 for pf 0xEB. Code-only cases
  // leave command, subcommand, address and length at 0. The address is ps or sa as each rule names
  // it.
  const Case cases[] = {
      {"serial transmit port failure gives the frame's data",
       Status(FailureCode(3, kErrComPort, 5), 0, 0xEF, kSix), 0, 0, kPs, kSix},
      {"main transmit record goes back in host form with ps",
       Status(FailureCode(1, kErrQueueWrite, 258), 0, 0xEF, kSix),
       7,
       1,
       kPs,
       {0xA1, 0xA2, 0xA3, 0xA4}},
      {"main receive record goes back in host form with sa",
       Status(FailureCode(2, kErrQueueWrite, 258), 4, 0xEF, kSix),
       7,
       1,
       kSa,
       {0xA1, 0xA2, 0xA3, 0xA4}},
      {"serial receive tag 4 in host form with sa",
       Status(FailureCode(4, kErrQueueWrite, 258), kTagReceived, 0xEF, kSix),
       7,
       1,
       kSa,
       {0xA1, 0xA2, 0xA3, 0xA4}},
      {"serial receive with another tag: code only",
       Status(FailureCode(4, kErrQueueWrite, 258), 0, 0xEF, kSix),
       0,
       0,
       0,
       {}},
      {"multipacket transmit message data",
       Status(FailureCode(5, kErrQueueWrite, 0), 128, 0xEF, kSix), 0, 0, kPs, kSix},
      {"multipacket transmit control frame",
       Status(FailureCode(5, kErrQueueWrite, 0), kTagFrame, 0xEC, kSix), 0, 1, kPs, kSix},
      {"multipacket transmit data frame",
       Status(FailureCode(5, kErrQueueWrite, 0), kTagFrame, 0xEB, kSix), 0, 2, kPs, kSix},
      {"multipacket receive tag 4 in host form",
       Status(FailureCode(6, kErrQueueWrite, 0), kTagReceived, 0xEF, kSix),
       7,
       1,
       kSa,
       {0xA1, 0xA2, 0xA3, 0xA4}},
      {"multipacket receive message data",
       Status(FailureCode(6, kErrQueueWrite, 0), 128, 0xEF, kSix), 0, 0, kSa, kSix},
      {"multipacket receive frame",
       Status(FailureCode(6, kErrQueueWrite, 0), kTagFrame, 0xEB, kSix), 0, 1, kPs, kSix},
      {"transfer time-out: header only", Status(501'200'002, 0, 0xEF, kSix), 7, 1, kPs, {}},
      {"transfer abort: the message",
       Status(501'200'001, 0, 0xEF, kSix),
       7,
       1,
       kPs,
       {0xA1, 0xA2, 0xA3, 0xA4}},
      {"receive failure: the data with sa", Status(601'300'003, 0, 0xEB, kSix), 0, 0, kSa, kSix},
      {"read failure: code only",
       Status(FailureCode(1, kErrQueueRead, 128), 0, 0xEF, kSix),
       0,
       0,
       0,
       {}},
      {"serial transmit write failure is not forwarded",
       Status(FailureCode(3, kErrQueueWrite, 258), 0, 0xEF, kSix),
       0,
       0,
       0,
       {}},
      {"port error of another thread: code only",
       Status(FailureCode(4, kErrComPort, 5), kTagReceived, 0xEF, kSix),
       0,
       0,
       0,
       {}},
      {"42 data bytes pass whole", Status(601'300'006, 0, 0xEB, forty_two), 0, 0, kSa, forty_two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    HostMessage m;
    std::fill(m.bytes(), m.bytes() + sizeof m, 0xCC);
    ReportFromStatus(c.record, m);
    // The code is always copied, whatever else the case drops.
    EXPECT_EQ(m.header.code.get(), CodeOf(c.record));
    EXPECT_EQ(m.header.command, c.command);
    EXPECT_EQ(m.header.subcommand, c.subcommand);
    EXPECT_EQ(m.header.address, c.address);
    EXPECT_EQ(Bytes(m.data, m.data + m.header.length.get()), c.data);
  }
}

TEST(WatchdogReport, ShortRecordsNeverGiveNegativeLengthOrReadPastThem) {
  // Decoding one data byte gives that byte as the command, 0 as the subcommand and no data. A
  // length field larger than the bytes read is cut to them: 42 over three bytes gives command 1,
  // subcommand 2 and data {3}, and 600 over 42 bytes passes the 42.
  const Case cases[] = {
      {"serial receive record of one data byte",
       Status(FailureCode(4, kErrQueueWrite, 258), kTagReceived, 0xEF, {9}),
       9,
       0,
       kSa,
       {}},
      {"serial receive record of no data",
       Status(FailureCode(4, kErrQueueWrite, 258), kTagReceived, 0xEF, {}),
       0,
       0,
       kSa,
       {}},
      {"multipacket receive tag 4 with one byte",
       Status(FailureCode(6, kErrQueueWrite, 0), kTagReceived, 0xEF, {8}),
       8,
       0,
       kSa,
       {}},
      {"transfer abort with no data", Status(501'200'001, 0, 0xEF, {}), 0, 0, kPs, {}},
      {"length field beyond the bytes read",
       Status(FailureCode(2, kErrQueueWrite, 258), 4, 0xEF, {1, 2, 3}, 42),
       1,
       2,
       kSa,
       {3}},
      {"length field beyond a host message", Status(601'300'006, 0, 0xEB, Bytes(42, 1), 600), 0, 0,
       kSa, Bytes(42, 1)},
      {"record cut inside its header: code alone",
       Bytes{0x40, 0x42, 0x0F, 0x00, 0, 0},
       0,
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    HostMessage m;
    std::fill(m.bytes(), m.bytes() + sizeof m, 0xCC);
    ReportFromStatus(c.record, m);
    EXPECT_EQ(m.header.code.get(), CodeOf(c.record));
    EXPECT_EQ(m.header.command, c.command);
    EXPECT_EQ(m.header.subcommand, c.subcommand);
    EXPECT_EQ(m.header.address, c.address);
    EXPECT_EQ(Bytes(m.data, m.data + m.header.length.get()), c.data);
  }
}

TEST(WatchdogReport, ExitAndFinalReports) {
  HostMessage m;
  std::fill(m.bytes(), m.bytes() + sizeof m, 0xCC);
  // An exit report carries the code alone, with every other header field and the length at 0.
  ExitReport(2'201'100'258u, m);
  EXPECT_EQ(m.header.code.get(), 2'201'100'258u);
  EXPECT_EQ(m.header.command, 0);
  EXPECT_EQ(m.header.subcommand, 0);
  EXPECT_EQ(m.header.address, 0);
  EXPECT_EQ(m.header.length.get(), 0);
  // 9 bytes is the host header alone: four code bytes, command, subcommand, address and two length
  // bytes, with no data.
  EXPECT_EQ(m.wire_size(), 9u);

  // m still holds the exit report here, so these checks show FinalReport rewrites the header
  // itself; it differs only in subcommand 0xFF.
  FinalReport(2'001'100'258u, m);
  EXPECT_EQ(m.header.code.get(), 2'001'100'258u);
  EXPECT_EQ(m.header.command, 0x00);
  EXPECT_EQ(m.header.subcommand, 0xFF);
  EXPECT_EQ(m.header.address, 0x00);
  EXPECT_EQ(m.wire_size(), 9u);
}

}  // namespace
}  // namespace zrccc
