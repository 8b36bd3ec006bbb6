/*
 * Checks the bus-log helpers against fixed text and bytes: candump lines built from raw values or
 * from a frame, the pcap file header, one pcap record per frame, and the two writers that put
 * these into files. The expected pcap bytes are spelled out field by field, so a layout change
 * shows which field moved. The writer test reads the files back only after the block holding the
 * writers has ended and their destructors have run. It then checks that a path in a missing
 * directory leaves ok() false and that Write on such a writer is harmless.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/buslog/bus_log.h"

namespace zrccc::tools {
namespace {

// Builds a wall-clock time a given number of microseconds after the epoch; At(5), for example,
// prints as (0.000005) in a candump line.
WallTime At(std::int64_t micros) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::microseconds(micros)));
}

// Reads the whole file in binary mode, so the pcap bytes come back unchanged.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One table row: the time, identifier and data given, and the exact candump line expected; name
// labels a failure.
struct CandumpCase {
  const char* name;
  std::int64_t micros;
  std::uint32_t identifier;
  std::vector<std::uint8_t> data;
  const char* line;
};

TEST(Candump, LinesAsCanplayerAndPythonCanReadThem) {
  const CandumpCase cases[] = {
      {"eight digits, upper-case data",
       1'700'000'000'123'456,
       0x18EF2600,
       {0x07, 0x01, 0xDE, 0xAD, 0xBE, 0xEF},
       "(1700000000.123456) can0 18EF2600#0701DEADBEEF"},
      {"micros padded to six digits", 5, 0x0CEEFF80, {}, "(0.000005) can0 0CEEFF80#"},
      {"leading zeros of the identifier kept",
       1'000'000,
       0x00000001,
       {0x00},
       "(1.000000) can0 00000001#00"},
      {"only the 29 identifier bits", 0, 0xFFFFFFFF, {0xAB}, "(0.000000) can0 1FFFFFFF#AB"},
      {"more than 8 bytes: long-frame form",
       2'000'000,
       0x18EF0090,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "(2.000000) can0 18EF0090##000010203040506070809"},
  };
  for (const CandumpCase& c : cases) {
    EXPECT_EQ(CandumpLine(At(c.micros), "can0", c.identifier, c.data), c.line) << c.name;
  }
  // The frame form: identifier from its six fields, data up to its length only.
  CanFrame f = CanFrame::Make(0xEC, 0x30, 0x00, {0x10, 0x00, 0x14, 0x03, 0xFF, 0x00, 0xEF, 0x00});
  // The frame overload builds the identifier from the Make fields: 0xEC, 0x30 and 0x00 at priority
  // 6 (0x18000000) give 0x18EC3000.
  EXPECT_EQ(CandumpLine(At(0), "vcan1", f), "(0.000000) vcan1 18EC3000#10001403FF00EF00");
  EXPECT_EQ(FrameText(f), "18EC3000#10001403FF00EF00");
  f.length = 200;  // a bad length byte must not read past the 8 bytes of room
  EXPECT_EQ(DataOf(f).size(), 8u);
}

TEST(Pcap, FileHeaderIsMicrosecondPcapWithSocketCanLinkType) {
  const std::vector<std::uint8_t> expected = {
      0xD4, 0xC3, 0xB2, 0xA1,  // magic, little-endian, microseconds
      0x02, 0x00, 0x04, 0x00,  // version 2.4
      0x00, 0x00, 0x00, 0x00,  // time zone
      0x00, 0x00, 0x00, 0x00,  // accuracy
      0xFF, 0xFF, 0x00, 0x00,  // snapshot length 65535
      0xE3, 0x00, 0x00, 0x00,  // link type 227, LINKTYPE_CAN_SOCKETCAN
  };
  const auto header = PcapFileHeader();
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);
}

TEST(Pcap, RecordCarriesBigEndianIdentifierWithExtendedFlag) {
  const CanFrame f = CanFrame::Make(0xEF, 0x26, 0x00, {0x07, 0x01, 0xDE, 0xAD});
  // 1'700'000'000'000'042 µs splits into 1700000000 seconds and 42 microseconds, the first two
  // fields of the record header.
  const auto record = PcapRecord(At(1'700'000'000'000'042), f);
  const std::vector<std::uint8_t> expected = {
      0x00, 0xF1, 0x53, 0x65,                          // seconds 1700000000, little-endian
      0x2A, 0x00, 0x00, 0x00,                          // micros 42
      0x10, 0x00, 0x00, 0x00,                          // captured 16
      0x10, 0x00, 0x00, 0x00,                          // original 16
      0x98, 0xEF, 0x26, 0x00,                          // 0x18EF2600 | 0x80000000, big-endian
      0x04, 0x00, 0x00, 0x00,                          // length 4, padding, reserved
      0x07, 0x01, 0xDE, 0xAD, 0x00, 0x00, 0x00, 0x00,  // data, zero-filled
  };
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin(), record.end()), expected);
}

TEST(Writers, FilesHoldEveryFrameWrittenAndReportUnwritablePaths) {
  // The process id in the name keeps separate test processes from sharing one directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zrccc-buslog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const CanFrame a = CanFrame::Make(0xEF, 0x26, 0x00, {0x01});
  const CanFrame b = CanFrame::Make(0xEE, 0xFF, 0x80, {1, 2, 3, 4, 5, 6, 7, 8});
  {
    CandumpWriter candump((dir / "bus.log").string(), "can0");
    PcapWriter pcap((dir / "bus.pcap").string());
    ASSERT_TRUE(candump.ok());
    ASSERT_TRUE(pcap.ok());
    for (const CanFrame& f : {a, b}) {
      candump.Write(At(1'000'000), f);
      pcap.Write(At(1'000'000), f);
    }
  }
  EXPECT_EQ(ReadFile(dir / "bus.log"),
            "(1.000000) can0 18EF2600#01\n(1.000000) can0 18EEFF80#0102030405060708\n");
  const std::string pcap = ReadFile(dir / "bus.pcap");
  // Both records have the same size, even though a holds 1 data byte and b holds 8, because each
  // frame takes the fixed SocketCAN frame size.
  ASSERT_EQ(pcap.size(), kPcapHeaderSize + 2 * (kPcapRecordHeaderSize + kSocketCanFrameSize));
  const auto second = PcapRecord(At(1'000'000), b);
  // Only the last record is compared byte for byte, against what PcapRecord builds for b at the
  // same time.
  EXPECT_EQ(pcap.substr(pcap.size() - second.size()), std::string(second.begin(), second.end()));
  std::filesystem::remove_all(dir);

  // The parent directory does not exist, so neither file can be opened.
  CandumpWriter nowhere("/nonexistent-dir/bus.log", "can0");
  PcapWriter nowhere_pcap("/nonexistent-dir/bus.pcap");
  EXPECT_FALSE(nowhere.ok());
  EXPECT_FALSE(nowhere_pcap.ok());
  nowhere.Write(At(0), a);  // ignored, no crash
}

}  // namespace
}  // namespace zrccc::tools
