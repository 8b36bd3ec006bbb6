// The exported host records carry the host's own integers; inside the library the same
// message is little-endian bytes. Checked byte for byte, so the test means the same on a
// little-endian host (where both forms are equal) and on a big-endian one (where they differ).
#include "comms_core/host_byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace zrccc {
namespace {

struct Case {
  const char* name;
  std::uint32_t code;
  std::uint16_t length;
  std::array<std::uint8_t, kHostHeaderSize> carried;  // the library's form, byte for byte
};

const Case kCases[] = {
    // code          cmd sub addr  length
    {"Zero", 0, 0, {0x00, 0x00, 0x00, 0x00, 0x07, 0x01, 0x26, 0x00, 0x00}},
    {"WatchdogReport",
     2'101'100'258u,  // 0x7D3C3EE2
     3,
     {0xE2, 0x3E, 0x3C, 0x7D, 0x07, 0x01, 0x26, 0x03, 0x00}},
    {"LongMessage", 0x0102'0304u, 510, {0x04, 0x03, 0x02, 0x01, 0x07, 0x01, 0x26, 0xFE, 0x01}},
    {"AllBitsSet", 0xFFFF'FFFFu, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x01, 0x26, 0xFF, 0xFF}},
};

TEST(HostByteOrder, ExportedIntegersBecomeLittleEndianBytesAndBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    zrccc_host_comms_object_long exported{};
    exported.code = c.code;
    exported.command = 7;
    exported.subcommand = 1;
    exported.address = 0x26;
    exported.length = c.length;
    exported.data[0] = 0xAB;
    const auto* exported_bytes = reinterpret_cast<const std::uint8_t*>(&exported);

    const HostMessageHeader header = HostHeaderFromExported(exported_bytes);
    std::array<std::uint8_t, kHostHeaderSize> carried{};
    std::memcpy(carried.data(), &header, sizeof header);
    EXPECT_EQ(carried, c.carried);
    EXPECT_EQ(header.code.get(), c.code);
    EXPECT_EQ(header.length.get(), c.length);

    // Back over a record that held something else: the header is the host's again and the
    // data behind it is left alone.
    zrccc_host_comms_object back{};
    std::memset(&back, 0x5A, sizeof back);
    StoreHostHeaderExported(header, reinterpret_cast<std::uint8_t*>(&back));
    // Copies: the record is packed, so its integers may not be bound to references.
    EXPECT_EQ(std::uint32_t{back.code}, c.code);
    EXPECT_EQ(back.command, 7);
    EXPECT_EQ(back.subcommand, 1);
    EXPECT_EQ(back.address, 0x26);
    EXPECT_EQ(std::uint16_t{back.length}, c.length);
    EXPECT_EQ(back.data[0], 0x5A);
  }
}

}  // namespace
}  // namespace zrccc
