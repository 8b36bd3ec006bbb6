/*
 * Checks both conversions between host messages and long bus records. RecordFromHostMessage packs
 * a host message's command, subcommand and data into a record addressed by pf and ps.
 * HostMessageFromRecord unpacks a record's data back into a host header. Each case is built as raw
 * bytes by the helpers and converted into a structure pre-filled with 0xCC, so any field the
 * conversion leaves unwritten shows up; the result is then compared field by field. The tables
 * also pin how short inputs, length fields larger than the bytes present, and the largest record
 * are handled.
 */
#include "host/conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zrccc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds raw host message bytes: a zero 4-byte code, command, subcommand, address, a little-endian
// 16-bit length, then the data. A non-negative length_field replaces the real data size, so a case
// can state a length the bytes do not back, such as 40 over two bytes.
Bytes HostBytes(std::uint8_t command, std::uint8_t subcommand, std::uint8_t address,
                const Bytes& data, int length_field = -1) {
  const auto length = static_cast<std::uint16_t>(
      length_field < 0 ? data.size() : static_cast<std::size_t>(length_field));
  Bytes b{0,
          0,
          0,
          0,
          command,
          subcommand,
          address,
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Builds raw record bytes in the same way: zero code, tag 4, priority 3, zero reserved and data
// page, pf, ps, sa, little-endian length, then the data.
Bytes RecordBytes(std::uint8_t pf, std::uint8_t ps, std::uint8_t sa, const Bytes& data,
                  int length_field = -1) {
  const auto length = static_cast<std::uint16_t>(
      length_field < 0 ? data.size() : static_cast<std::size_t>(length_field));
  Bytes b{0,  0,  0,
          0,  // code
          4,  0,  0,
          0,  // tag
          3,  0,
          0,  // priority, reserved, data page
          pf, ps, sa, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Only the first header.length bytes count, so bytes past the length, still 0xCC, are ignored.
Bytes DataOf(const LongCanRecord& r) {
  return Bytes(r.data, r.data + r.header.length.get());
}
Bytes DataOf(const HostMessage& m) {
  return Bytes(m.data, m.data + m.header.length.get());
}

struct ToRecordCase {
  const char* rule;
  Bytes message;
  std::uint8_t own_address;
  std::uint8_t pf, ps;
  Bytes data;
};

TEST(Conversions, HostMessageToRecordTable) {
  const Bytes long_data(100, 0x5A);
  Bytes long_expect{0x10, 0x20};
  long_expect.insert(long_expect.end(), long_data.begin(), long_data.end());
  // The expected record data is the command and subcommand followed by the message data, so n data
  // bytes give a record of n + 2. pf is 0xEF with ps taken from the message's address, except for
  // command 5, which goes to pf 0xFE and ps 0xD8.
  const ToRecordCase cases[] = {
      {"proprietary A to the message's address",
       HostBytes(7, 1, 0x26, {0xA1, 0xA2, 0xA3, 0xA4}),
       0x00,
       0xEF,
       0x26,
       {7, 1, 0xA1, 0xA2, 0xA3, 0xA4}},
      {"source is the own address", HostBytes(7, 1, 0x26, {}), 0x42, 0xEF, 0x26, {7, 1}},
      {"command 5 is Commanded Address whatever the address",
       HostBytes(5, 9, 0x26, {1, 2}),
       0,
       0xFE,
       0xD8,
       {5, 9, 1, 2}},
      {"length 6 gives an 8-byte record",
       HostBytes(1, 2, 3, {1, 2, 3, 4, 5, 6}),
       0,
       0xEF,
       3,
       {1, 2, 1, 2, 3, 4, 5, 6}},
      {"a long message keeps every byte", HostBytes(0x10, 0x20, 0x80, long_data), 0, 0xEF, 0x80,
       long_expect},
      {"length claiming more than was read is cut",
       HostBytes(7, 1, 0x26, {0xA1, 0xA2}, 40),
       0,
       0xEF,
       0x26,
       {7, 1, 0xA1, 0xA2}},
      {"a message shorter than its header reads missing bytes as 0",
       Bytes{0, 0, 0, 0, 7, 1},
       0,
       0xEF,
       0x00,
       {7, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    LongCanRecord r;
    std::fill(r.bytes(), r.bytes() + sizeof r, 0xCC);
    RecordFromHostMessage(c.message, c.own_address, r);
    EXPECT_EQ(r.header.code.get(), 0u);
    EXPECT_EQ(r.header.priority, 6);
    EXPECT_EQ(r.header.reserved, 0);
    EXPECT_EQ(r.header.data_page, 0);
    EXPECT_EQ(r.header.pf, c.pf);
    EXPECT_EQ(r.header.ps, c.ps);
    // sa is always the own address passed in, never the message's address.
    EXPECT_EQ(r.header.sa, c.own_address);
    EXPECT_EQ(DataOf(r), c.data);
  }
}

TEST(Conversions, LongestMessageFillsTheLongRecordExactly) {
  // 510 data bytes + command and subcommand = 512, the whole long record; a length field of
  // 512 with 512 bytes present must not spill past it.
  for (std::size_t n : {std::size_t{510}, std::size_t{512}}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
    // The guard bytes follow the record inside one value-initialised object, so a write past the
    // record's end would change them from 0xEE.
    struct {
      LongCanRecord r;
      std::uint8_t guard[8];
    } out{};
    std::fill(std::begin(out.guard), std::end(out.guard), 0xEE);
    RecordFromHostMessage(HostBytes(1, 2, 3, data), 0, out.r);
    // For n = 510 the length is 2 + 510. For n = 512 the two extra data bytes are dropped, keeping
    // the length at 512.
    EXPECT_EQ(out.r.header.length.get(), 512);
    // data[0] and data[1] hold the command and subcommand, so data[2] is the first data byte
    // (value 0) and data[511] is data byte 509.
    EXPECT_EQ(out.r.data[2], 0);
    EXPECT_EQ(out.r.data[511], static_cast<std::uint8_t>(509));
    for (auto g : out.guard) EXPECT_EQ(g, 0xEE);
  }
}

struct ToHostCase {
  const char* rule;
  Bytes record;
  std::uint8_t command, subcommand, address;
  Bytes data;
};

TEST(Conversions, RecordToHostMessageTable) {
  Bytes reassembled(42);
  for (std::size_t i = 0; i < 42; ++i) reassembled[i] = static_cast<std::uint8_t>(0x30 + i);
  // A record's first data byte becomes the command and its second the subcommand; the rest becomes
  // the message data, with a length two less. pf 0xEE instead reports command 0x85 but still takes
  // the subcommand from the second byte. Missing bytes read as 0, and a length field is cut to the
  // bytes present.
  const ToHostCase cases[] = {
      {"proprietary A from 0x1C",
       RecordBytes(0xEF, 0x00, 0x1C, {0x10, 0x02, 0xAA, 0xBB}),
       0x10,
       0x02,
       0x1C,
       {0xAA, 0xBB}},
      {"address claimed reports command 0x85",
       RecordBytes(0xEE, 0xFF, 0x80, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}),
       0x85,
       0xD1,
       0x80,
       {0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}},
      {"two data bytes give length 0", RecordBytes(0xEF, 0, 0x11, {3, 4}), 3, 4, 0x11, {}},
      {"a 42-byte message gives 40 bytes", RecordBytes(0xEF, 0, 0x45, reassembled), 0x30, 0x31,
       0x45, Bytes(reassembled.begin() + 2, reassembled.end())},
      {"one data byte: length 0, missing subcommand 0",
       RecordBytes(0xEF, 0, 0x12, {9}),
       9,
       0,
       0x12,
       {}},
      {"no data bytes: length 0, zero header", RecordBytes(0xEF, 0, 0x13, {}), 0, 0, 0x13, {}},
      {"no data bytes from address claimed still 0x85",
       RecordBytes(0xEE, 0, 0x14, {}),
       0x85,
       0,
       0x14,
       {}},
      {"length claiming more than was read is cut",
       RecordBytes(0xEF, 0, 0x15, {1, 2, 3}, 42),
       1,
       2,
       0x15,
       {3}},
      {"a truncated header reads as 0", Bytes{0, 0, 0, 0, 4, 0}, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    HostMessage m;
    std::fill(m.bytes(), m.bytes() + sizeof m, 0xCC);
    HostMessageFromRecord(c.record, m);
    EXPECT_EQ(m.header.code.get(), 0u);
    EXPECT_EQ(m.header.command, c.command);
    EXPECT_EQ(m.header.subcommand, c.subcommand);
    // The host address comes from the record's sa.
    EXPECT_EQ(m.header.address, c.address);
    EXPECT_EQ(DataOf(m), c.data);
  }
}

}  // namespace
}  // namespace zrccc
