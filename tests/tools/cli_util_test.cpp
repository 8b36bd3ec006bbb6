#include "tools/zrccc/cli_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/converter_peer/converter_peer.h"
#include "tools/zrccc/capture_decoder.h"

namespace zrccc::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tools::CanFrame;
using tools::ConverterPeer;

TEST(Parse, BytesAreDecimalOrHex) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> value;
  };
  const Case cases[] = {
      {"0", 0},   {"255", 255}, {"0x26", 0x26}, {"0XfF", 0xFF}, {"256", {}},         {"", {}},
      {"0x", {}}, {"-1", {}},   {"12a", {}},    {"0x100", {}},  {"99999999999", {}}, {" 1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseByte(c.text), c.value) << '"' << c.text << '"';
}

TEST(Parse, CodesTakeSeparatorsAndRefuseWhatDoesNotFit) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"2,201,000,128", 2'201'000'128u},
      {"601_300_003", 601'300'003u},
      {"4294967295", 0xFFFFFFFFu},
      {"0xFFFFFFFF", 0xFFFFFFFFu},
      {"4294967296", {}},
      {",1", {}},
      {"12x", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCode(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(ParseCount("250"), 250);
  EXPECT_EQ(ParseCount("0x10"), std::nullopt);
}

TEST(Parse, HexDataInTheUsualSpellings) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"DEADBEEF", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
      {"de ad be ef", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
      {"de:ad-be,ef", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
      {"0xDE 0xAD", Bytes{0xDE, 0xAD}},
      {"", Bytes{}},
      {"ABC", std::nullopt},  // odd digit count
      {"GG", std::nullopt},
      {"1 2", std::nullopt},  // separators do not pad single digits
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text), c.bytes) << '"' << c.text << '"';
  EXPECT_EQ(Hex(Bytes{0x00, 0x1E, 0xFF}), "00 1E FF");
  EXPECT_EQ(HexByte(0x0A), "0x0A");
}

TEST(Reconnect, OnlyAnEndedThreadEndsTheLink) {
  struct Case {
    std::uint32_t code;
    bool ends;
  };
  const Case cases[] = {
      {501'200'001u, false},   // a transfer the peer aborted
      {601'300'002u, false},   // a received transfer that timed out
      {2'400'200'005u, true},  // the serial receive thread lost the line
      {2'101'100'258u, true},  // the main transmit thread gave up on a full queue
      {1'300'000'000u, true},  // a thread in an unknown state
      {4'000'000'000u, true},  // a thread Close had to terminate
  };
  for (const Case& c : cases) EXPECT_EQ(EndsTheLink(c.code), c.ends) << c.code;
}

TEST(Reconnect, RetriesBackOffToTwoSeconds) {
  std::vector<int> waits;
  int wait = 0;
  for (int i = 0; i < 8; ++i) waits.push_back(wait = NextRetryMs(wait));
  EXPECT_EQ(waits, (std::vector<int>{100, 200, 400, 800, 1600, 2000, 2000, 2000}));
}

TEST(Describe, FramesNamedByTheirGroupAndAddresses) {
  struct Case {
    CanFrame frame;
    const char* text;
  };
  const Case cases[] = {
      {CanFrame::Make(0xEF, 0x26, 0x00, {7, 1}),
       "prio 6  PGN 61184 (0x0EF00)  src 0x00  dst 0x26  Proprietary A"},
      {CanFrame::Make(0xFE, 0xD8, 0x00, {5, 0x81}),
       "prio 6  PGN 65240 (0x0FED8)  src 0x00  dst all   Commanded Address"},
      {CanFrame::Make(0xEE, 0xFF, 0x81, {1, 2, 3, 4, 5, 6, 7, 8}),
       "prio 6  PGN 60928 (0x0EE00)  src 0x81  dst 0xFF  Address Claimed"},
      {CanFrame::Make(0xEC, 0x00, 0x30, {0x11, 3, 1, 0xFF, 0xFF, 0, 0xEF, 0}),
       "prio 6  PGN 60416 (0x0EC00)  src 0x30  dst 0x00  TP.CM CTS"},
      {CanFrame::Make(0xEB, 0x30, 0x00, {2, 0, 0, 0, 0, 0, 0, 0}, 7),
       "prio 7  PGN 60160 (0x0EB00)  src 0x00  dst 0x30  TP.DT packet 2"},
      {CanFrame::Make(0xF0, 0x04, 0x11, {}), "prio 6  PGN 61444 (0x0F004)  src 0x11  dst all "},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeFrame(c.frame), c.text);
}

TEST(Describe, ReportLineCarriesTheDecodedTexts) {
  zrccc_host_comms_object report{};
  report.code = 501'200'001;
  report.command = 7;
  report.subcommand = 0x11;
  report.address = 0x30;
  const std::string line = MessageLine(report);
  EXPECT_NE(line.find("report 501200001  address 0x30  cmd 0x07  sub 0x11  len 0"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("thread 5: ISO11783 CAN Multipacket TRANSMIT thread"), std::string::npos);
  EXPECT_NE(line.find("error 12: MultiPacket Data Transfer TRANSMIT failure"), std::string::npos);
  EXPECT_NE(line.find("detail 1: Connection aborted by other side"), std::string::npos);

  zrccc_host_comms_object claim{};
  claim.command = 0x85;
  claim.address = 0x81;
  claim.length = 200;  // longer than the data room: only the 42 bytes are shown
  const std::string claim_line = MessageLine(claim);
  EXPECT_EQ(claim_line.find("from 0x81  cmd 0x85 (address claimed)"), 0u) << claim_line;
  EXPECT_EQ(DataOf(claim).size(), 42u);
}

// A capture with every way a frame can be lost, between good frames.
TEST(Capture, GoodFramesAtTheirOffsetsAndEveryDamagedFrameCounted) {
  const CanFrame a = CanFrame::Make(0xEF, 0x26, 0x00, {0xDE, 0xAD});
  const CanFrame c =
      CanFrame::Make(0xEC, 0x30, 0x00, {0x10, 0x00, 0x14, 0x03, 0xFF, 0x00, 0xEF, 0x00});
  Bytes capture;
  std::vector<std::size_t> starts;
  auto add = [&](const Bytes& bytes) { capture.insert(capture.end(), bytes.begin(), bytes.end()); };

  starts.push_back(capture.size());
  add(ConverterPeer::Encode(a));
  add({0x00, 0x11, 0x22});                   // noise between frames: not a frame
  Bytes bad_crc = ConverterPeer::Encode(a);  // 1: CRC fails
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  add(bad_crc);
  add({0x1E, 0x01, 0x02, 0x03});  // 2: cut short by the next start byte
  starts.push_back(capture.size());
  add(ConverterPeer::Encode(c));
  Payload long_frame = ConverterPeer::PayloadOf(a);
  long_frame[5] = 9;  // 3: length byte above 8
  add(ConverterPeer::EncodePayload(long_frame));
  add({0x1E, 0xC7, 0x78, 0x1B, 0x05});  // 4: escape followed by a plain byte
  const Bytes open = ConverterPeer::Encode(a);
  add(Bytes(open.begin(), open.begin() + 6));  // 5: still open when the capture ends

  std::vector<std::pair<std::size_t, CanFrame>> got;
  CaptureDecoder decoder([&](std::size_t at, const CanFrame& f) { got.emplace_back(at, f); });
  // Fed in uneven pieces: a frame split across reads decodes the same.
  for (std::size_t i = 0; i < capture.size(); i += 7) {
    decoder.Feed({capture.data() + i, std::min<std::size_t>(7, capture.size() - i)});
  }
  decoder.Finish();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, starts[0]);
  EXPECT_EQ(got[0].second, a);
  EXPECT_EQ(got[1].first, starts[1]);
  EXPECT_EQ(got[1].second, c);
  EXPECT_EQ(decoder.frames(), 2u);
  EXPECT_EQ(decoder.damaged(), 5u);
}

TEST(Capture, IdleDelimitersAndBackToBackFramesAreNotDamage) {
  const CanFrame a = CanFrame::Make(0xEF, 0x26, 0x00, {0x1E, 0x1B});  // stuffed data bytes
  Bytes capture{0x1E};  // a lone start byte restarted at once by the next frame's start
  for (int i = 0; i < 3; ++i) {
    const Bytes f = ConverterPeer::Encode(a);
    capture.insert(capture.end(), f.begin(), f.end());
  }
  std::size_t frames = 0;
  CaptureDecoder decoder([&](std::size_t, const CanFrame& f) {
    ++frames;
    EXPECT_EQ(f, a);
  });
  decoder.Feed(capture);
  decoder.Finish();
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(decoder.damaged(), 0u);
}

}  // namespace
}  // namespace zrccc::cli
