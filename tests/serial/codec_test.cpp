// White-box tests of the serial frame codec: CRC, identifier packing, frame encoding, the
// receive parser's resynchronisation and the payload <-> record mappings.

#include "serial/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_seed.h"

namespace zrccc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = FrameParser::Result;

// The CRC written the textbook way, one message bit at a time shifted into the bottom of the
// register; independent of the codec's table.
std::uint16_t ReferenceCrcStep(std::uint16_t reg, std::uint8_t byte) {
  // Bits go in from most significant to least. The polynomial 0x8005 is XORed in only when the bit
  // shifted out of the top was set.
  for (int bit = 7; bit >= 0; --bit) {
    const bool top = (reg & 0x8000u) != 0;
    reg = static_cast<std::uint16_t>((unsigned{reg} << 1) | ((unsigned{byte} >> bit) & 1u));
    if (top) reg ^= 0x8005u;
  }
  return reg;
}

std::uint16_t ReferenceCrc(const Bytes& bytes) {
  std::uint16_t reg = 0;
  for (const std::uint8_t b : bytes) reg = ReferenceCrcStep(reg, b);
  // Two zero bytes are fed after the message so that every message bit passes through the
  // register. The final register is the remainder, and for an empty message it stays 0.
  return ReferenceCrcStep(ReferenceCrcStep(reg, 0), 0);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Trims the fixed maximum-size buffer to the n bytes EncodeFrame reports.
Bytes Encode(const Payload& payload) {
  std::array<std::uint8_t, kMaxFrameSize> out{};
  const std::size_t n = EncodeFrame(payload, out);
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// index is the position, in the fed stream, of the byte whose Feed call returned result.
struct Event {
  std::size_t index;
  Result result;
  friend bool operator==(const Event&, const Event&) = default;
};

// gtest calls this overload when printing mismatched events, so failures show readable names.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.index << ", "
      << (e.result == Result::kDelivered   ? "delivered"
          : e.result == Result::kDiscarded ? "discarded"
                                           : "none")
      << "}";
}

// Feeds a whole stream to a fresh parser; returns every result other than kNone and the
// payloads delivered, in order.
struct Feeding {
  std::vector<Event> events;
  std::vector<Payload> delivered;
};

// A fresh parser per stream keeps state from earlier tests out of the result. The payload is
// copied at the moment kDelivered is returned, before any further byte is fed.
Feeding FeedAll(const Bytes& stream) {
  FrameParser parser;
  Feeding f;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const Result r = parser.Feed(stream[i]);
    if (r == Result::kNone) continue;
    f.events.push_back({i, r});
    if (r == Result::kDelivered) f.delivered.push_back(parser.payload());
  }
  return f;
}

// Worked example without stuffing: priority 6, pf 0xEA, ps 0xFF, sa 0x00, data 00 EE 00.
constexpr Payload kPlainPayload = {
    0xC7, 0x57, 0xF8, 0x00,                          // identifier 0x18EAFF00 x 8
    0x80,                                            // constant
    0x03,                                            // length
    0x00, 0xEE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // data
};
// The frame is 18 bytes: start, the 14 payload bytes unchanged, the two CRC bytes high byte first,
// and end.
const Bytes kPlainFrame = {
    0x1E,                                            // start
    0xC7, 0x57, 0xF8, 0x00, 0x80, 0x03,              // identifier, constant, length
    0x00, 0xEE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // data
    0xEA, 0x26,                                      // CRC
    0x1E,                                            // end
};

// Worked example with stuffing: priority 6, pf 0xEF, ps 0x00, sa 0x00, data 1E 01 00.
constexpr Payload kStuffedPayload = {
    0xC7, 0x78, 0x00, 0x00, 0x80, 0x03, 0x1E, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// data[0] = 0x1E goes out as 1B 1E. The CRC low byte 0x1B goes out as 1B 1B. That adds two bytes,
// giving a 20-byte frame.
const Bytes kStuffedFrame = {
    0x1E,                                // start
    0xC7, 0x78, 0x00, 0x00, 0x80, 0x03,  // identifier, constant, length
    0x1B, 0x1E, 0x01, 0x00,              // escaped data[0], data[1], data[2]
    0x00, 0x00, 0x00, 0x00, 0x00,        // data[3..7]
    0x83, 0x1B, 0x1B,                    // CRC 0x831B, low byte escaped
    0x1E,                                // end
};

// The plain example with data bytes 6 and 7 set so that the CRC is 0x0B1B: its frame ends
// 0B 1B 1B 1E, an escaped CRC low byte right before the end.
constexpr Payload kCrc0B1BPayload = {
    0xC7, 0x57, 0xF8, 0x00, 0x80, 0x03, 0x00, 0xEE, 0x00, 0x00, 0x00, 0x00, 0x90, 0x76,
};

// Every payload byte and both CRC bytes need an escape: the longest frame.
constexpr Payload kAllStuffedPayload = {
    0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1E, 0x1E, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1E, 0x1B,
};

// Seeds a generator and reports the seed so that a failure can be replayed.
std::mt19937 SeededRng() {
  // Every randomized test seeds through here, so a failing run can be repeated with the reported
  // seed.
  return std::mt19937(testing::ReportedTestSeed());
}

// The two reserved values come up half the time, so stuffing is exercised everywhere.
std::uint8_t BiasedByte(std::mt19937& rng) {
  // Each reserved value comes up a quarter of the time. The random branch can also produce them,
  // with probability 2 in 256.
  switch (rng() % 4) {
    case 0:
      return kFrameDelimiter;
    case 1:
      return kFrameEscape;
    default:
      return static_cast<std::uint8_t>(rng());
  }
}

Payload RandomPayload(std::mt19937& rng) {
  Payload p{};
  for (std::uint8_t& b : p) b = BiasedByte(rng);
  return p;
}

// ---------------------------------------------------------------------------------------------
// CRC

TEST(Crc, TableStepEqualsBitwiseStepForEveryRegisterAndByte) {
  // All 65536 registers times 256 bytes, 16,777,216 pairs, are compared. Only the first mismatch
  // is recorded, through the post-increment test on the count.
  std::size_t mismatches = 0;
  std::uint32_t first_reg = 0;
  std::uint32_t first_byte = 0;
  for (std::uint32_t reg = 0; reg <= 0xFFFF; ++reg) {
    for (std::uint32_t byte = 0; byte <= 0xFF; ++byte) {
      const auto r = static_cast<std::uint16_t>(reg);
      const auto b = static_cast<std::uint8_t>(byte);
      if (CrcStep(r, b) != ReferenceCrcStep(r, b) && mismatches++ == 0) {
        first_reg = reg;
        first_byte = byte;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at register " << first_reg << ", byte " << first_byte;
}

TEST(Crc, CheckValuesOfCrc16Umts) {
  struct Case {
    std::string text;
    std::uint16_t crc;
  };
  // The two zero steps flush the register as in ReferenceCrc. An empty input never leaves 0, which
  // the third case pins.
  for (const Case& c : {Case{"123456789", 0xFEE8}, Case{"abc", 0xCADB}, Case{"", 0x0000}}) {
    std::uint16_t reg = 0;
    for (const char ch : c.text) reg = CrcStep(reg, static_cast<std::uint8_t>(ch));
    reg = CrcStep(CrcStep(reg, 0), 0);
    EXPECT_EQ(reg, c.crc) << '"' << c.text << '"';
  }
}

// Appending the CRC high byte then the low byte leaves a zero register. A receiver can therefore
// check a frame by running the CRC over the data and the received CRC together. Messages here are
// 0 to 39 random bytes.
TEST(Crc, SequenceFollowedByItsCrcLeavesZero) {
  std::mt19937 rng = SeededRng();
  for (int round = 0; round < 1000; ++round) {
    Bytes msg(rng() % 40);
    for (std::uint8_t& b : msg) b = static_cast<std::uint8_t>(rng());
    const std::uint16_t crc = ReferenceCrc(msg);
    std::uint16_t reg = 0;
    for (const std::uint8_t b : msg) reg = CrcStep(reg, b);
    reg = CrcStep(reg, static_cast<std::uint8_t>(crc >> 8));
    reg = CrcStep(reg, static_cast<std::uint8_t>(crc));
    ASSERT_EQ(reg, 0) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Identifier packing

TEST(Identifier, PackAndUnpackCorners) {
  // The all-ones row gives FF FF FF F8: the 29 identifier bits are shifted up by three, so the
  // lowest three bits of the last byte are always zero on packing.
  struct Case {
    const char* name;
    IdentifierFields fields;
    IdentifierField packed;
  };
  const Case cases[] = {
      {"all zero", {0, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x00}},
      {"all ones", {7, 1, 1, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xF8}},
      {"worked example 0x18EAFF00", {6, 0, 0, 0xEA, 0xFF, 0x00}, {0xC7, 0x57, 0xF8, 0x00}},
      {"proprietary A to 0", {6, 0, 0, 0xEF, 0x00, 0x00}, {0xC7, 0x78, 0x00, 0x00}},
      {"priority lowest bit", {1, 0, 0, 0, 0, 0}, {0x20, 0x00, 0x00, 0x00}},
      {"reserved only", {0, 1, 0, 0, 0, 0}, {0x10, 0x00, 0x00, 0x00}},
      {"data page only", {0, 0, 1, 0, 0, 0}, {0x08, 0x00, 0x00, 0x00}},
      {"pf top bit", {0, 0, 0, 0x80, 0, 0}, {0x04, 0x00, 0x00, 0x00}},
      {"pf bottom bit", {0, 0, 0, 0x01, 0, 0}, {0x00, 0x08, 0x00, 0x00}},
      {"ps top bit", {0, 0, 0, 0, 0x80, 0}, {0x00, 0x04, 0x00, 0x00}},
      {"sa top bit", {0, 0, 0, 0, 0, 0x80}, {0x00, 0x00, 0x04, 0x00}},
      {"sa bottom bit", {0, 0, 0, 0, 0, 0x01}, {0x00, 0x00, 0x00, 0x08}},
  };
  // Both directions are checked, so packing and unpacking must be exact inverses on every corner.
  for (const Case& c : cases) {
    EXPECT_EQ(PackIdentifier(c.fields), c.packed) << c.name;
    EXPECT_EQ(UnpackIdentifier(c.packed), c.fields) << c.name;
  }
}

TEST(Identifier, UnpackIgnoresTheThreeLowBits) {
  const IdentifierFields all_ones{7, 1, 1, 0xFF, 0xFF, 0xFF};
  // All eight values of the spare low bits must decode to the same fields, both with every other
  // bit set and with every other bit clear.
  for (std::uint8_t low = 0; low < 8; ++low) {
    EXPECT_EQ(UnpackIdentifier({0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(0xF8 | low)}),
              all_ones);
    EXPECT_EQ(UnpackIdentifier({0, 0, 0, low}), (IdentifierFields{0, 0, 0, 0, 0, 0}));
  }
}

// The field is the 29-bit identifier times 8, most significant byte first.
TEST(Identifier, FieldIsIdentifierTimesEightBigEndian) {
  std::mt19937 rng = SeededRng();
  for (int round = 0; round < 20000; ++round) {
    const IdentifierFields f{
        static_cast<std::uint8_t>(rng() % 8), static_cast<std::uint8_t>(rng() % 2),
        static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint8_t>(rng()),
        static_cast<std::uint8_t>(rng()),     static_cast<std::uint8_t>(rng())};
    // The fields go to the 29-bit positions: priority at 26 to 28, reserved at 25, data page at
    // 24, pf, ps and sa as the three low bytes. The shift by 3 gives the field value.
    const std::uint32_t id = (std::uint32_t{f.priority} << 26) | (std::uint32_t{f.reserved} << 25) |
                             (std::uint32_t{f.data_page} << 24) | (std::uint32_t{f.pf} << 16) |
                             (std::uint32_t{f.ps} << 8) | f.sa;
    const std::uint32_t field = id << 3;
    const IdentifierField expected = {
        static_cast<std::uint8_t>(field >> 24), static_cast<std::uint8_t>(field >> 16),
        static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field)};
    ASSERT_EQ(PackIdentifier(f), expected) << "round " << round;
    ASSERT_EQ(UnpackIdentifier(expected), f) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(EncodeFrame, WorkedExamplesByteForByte) {
  // Byte-for-byte equality pins the start and end bytes, the escape placement and the CRC byte
  // order.
  EXPECT_EQ(Encode(kPlainPayload), kPlainFrame);
  EXPECT_EQ(Encode(kStuffedPayload), kStuffedFrame);
}

TEST(EncodeFrame, CrcCoversPayloadEscapesOnly) {
  // These are the 15 bytes actually sent between the delimiters: the payload with data[0] escaped.
  // Their CRC is 0x831B, while the raw 14-byte payload gives 0x32ED.
  const Bytes as_sent = {0xC7, 0x78, 0x00, 0x00, 0x80, 0x03, 0x1B, 0x1E,
                         0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(ReferenceCrc(as_sent), 0x831B);
  EXPECT_EQ(ReferenceCrc(Bytes(kStuffedPayload.begin(), kStuffedPayload.end())), 0x32ED);

  // The same frame carrying the CRC of the unstuffed payload fails the check.
  const Bytes wrong_crc = Concat({{0x1E}, as_sent, {0x32, 0xED, 0x1E}});
  const Feeding f = FeedAll(wrong_crc);
  // The only event is a discard, on the closing delimiter at index 18, so the parser computes the
  // CRC over the escaped stream.
  EXPECT_EQ(f.events, (std::vector<Event>{{wrong_crc.size() - 1, Result::kDiscarded}}));
}

TEST(EncodeFrame, EveryByteStuffedGivesTheLongestFrame) {
  Bytes expected = {0x1E};
  for (const std::uint8_t b : kAllStuffedPayload) {
    expected.push_back(0x1B);
    expected.push_back(b);
  }
  // The CRC is computed over the 28 stuffed bytes, and both of its bytes need escaping. The total
  // is 1 + 28 + 4 + 1 = 34 bytes.
  const Bytes crc_and_end = {0x1B, 0x1E, 0x1B, 0x1B, 0x1E};  // CRC 0x1E1B, both escaped
  expected.insert(expected.end(), crc_and_end.begin(), crc_and_end.end());
  // Asserting the length ties kMaxFrameSize to this worst case, so a frame can never outgrow the
  // encode buffer.
  ASSERT_EQ(expected.size(), kMaxFrameSize);

  EXPECT_EQ(Encode(kAllStuffedPayload), expected);
  const Feeding f = FeedAll(expected);
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_EQ(f.delivered[0], kAllStuffedPayload);
}

// Frames are checked against the rules, not against the encoder's own output: delimiters only
// at both ends, every reserved byte escaped, the CRC of the stuffed payload.
TEST(EncodeFrame, RandomPayloadsFollowTheFrameRules) {
  std::mt19937 rng = SeededRng();
  for (int round = 0; round < 2000; ++round) {
    const Payload p = RandomPayload(rng);
    const Bytes frame = Encode(p);
    Bytes stuffed;
    for (const std::uint8_t b : p) {
      // The expected frame is rebuilt from the rules: escape each reserved byte, take the CRC over
      // the escaped bytes, then escape the CRC bytes as well.
      if (b == 0x1E || b == 0x1B) stuffed.push_back(0x1B);
      stuffed.push_back(b);
    }
    const std::uint16_t crc = ReferenceCrc(stuffed);
    Bytes expected = Concat({{0x1E}, stuffed});
    for (const auto b : {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}) {
      if (b == 0x1E || b == 0x1B) expected.push_back(0x1B);
      expected.push_back(b);
    }
    expected.push_back(0x1E);
    ASSERT_EQ(frame, expected) << "round " << round;
    // Frames are bounded below by an unstuffed frame and above by the fully stuffed 34-byte case.
    ASSERT_GE(frame.size(), kMinFrameSize);
    ASSERT_LE(frame.size(), kMaxFrameSize);
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(FrameParser, WorkedExamplesParseBack) {
  for (const auto& [frame, payload] :
       {std::pair{kPlainFrame, kPlainPayload}, std::pair{kStuffedFrame, kStuffedPayload}}) {
    const Feeding f = FeedAll(frame);
    // Exactly one event is expected, on the end delimiter, so no byte before it produces a result.
    EXPECT_EQ(f.events, (std::vector<Event>{{frame.size() - 1, Result::kDelivered}}));
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0], payload);
  }
}

// p is taken by value, so the constant it was copied from stays unchanged.
Payload WithByte(Payload p, std::size_t index, std::uint8_t value) {
  p[index] = value;
  return p;
}

// Dropping the start byte makes the frame depend on the previous frame's end byte to begin.
Bytes WithoutFirst(const Bytes& b) {
  return Bytes(b.begin() + 1, b.end());
}

// Each case lists every result other than kNone, by the index of the byte that produced it.
TEST(FrameParser, ResultsAndResynchronisation) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Event> events;
    std::vector<Payload> delivered;
  };
  Bytes extra_byte = kPlainFrame;
  // The extra 0x00 sits where the end byte is due. The parser expects the end after a fixed number
  // of unescaped bytes, so it discards at index 17. The following 0x1E at 18 then restarts the
  // hunt.
  extra_byte.insert(extra_byte.end() - 1, 0x00);
  const Bytes bad_crc = {0x1E, 0xC7, 0x78, 0x00, 0x00, 0x80, 0x03, 0x1B, 0x1E, 0x01,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0xED, 0x1E};
  Bytes escaped_end = kPlainFrame;  // the last CRC byte turned into an escape
  // The CRC low byte becomes 0x1B, which escapes the end delimiter at 17. The parser reads 0x1E as
  // the CRC low byte and takes the next frame's start at 18 as its end. The CRC check fails there,
  // and that start byte is used up.
  escaped_end[escaped_end.size() - 2] = 0x1B;
  Bytes pairing_shifted = Encode(kCrc0B1BPayload);  // ... 0B 1B 1B 1E -> ... 1B 1B 1B 1E
  ASSERT_EQ(pairing_shifted.size(), 19u);
  // Byte 15 becomes an escape, so 15 and 16 decode as one CRC byte and 17 escapes the 1E at 18.
  // Index 19, the next frame's start, is taken as the end, and that frame's body is lost.
  pairing_shifted[15] = 0x1B;
  const Payload marker_zero = WithByte(kPlainPayload, 4, 0x00);
  const Payload length_ff = WithByte(kPlainPayload, 5, 0xFF);

  // Start bytes inside a partly read frame restart it without any event. Only an escape followed
  // by a wrong byte, or a failed check at the end position, reports kDiscarded.
  const Case cases[] = {
      {"good frame", kPlainFrame, {{17, Result::kDelivered}}, {kPlainPayload}},
      {"noise before a frame is ignored, escapes included",
       Concat({{0x00, 0x1B, 0x05, 0xFF, 0x1B}, kPlainFrame}),
       {{22, Result::kDelivered}},
       {kPlainPayload}},
      {"escape followed by a wrong byte discards",
       Concat({{0x1E, 0x1B, 0x05}, kPlainFrame}),
       {{2, Result::kDiscarded}, {20, Result::kDelivered}},
       {kPlainPayload}},
      {"short fragment is restarted by the next start byte",
       Concat({{0x1E, 0x01, 0x02, 0x03}, kPlainFrame}),
       {{21, Result::kDelivered}},
       {kPlainPayload}},
      {"cut frame is restarted by the next start byte",
       Concat({Bytes(kStuffedFrame.begin(), kStuffedFrame.begin() + 10), kPlainFrame}),
       {{27, Result::kDelivered}},
       {kPlainPayload}},
      {"one byte too many before the end: dropped, next frame delivered",
       Concat({extra_byte, kStuffedFrame}),
       {{17, Result::kDiscarded}, {38, Result::kDelivered}},
       {kStuffedPayload}},
      {"shared delimiter: second frame lost, third delivered",
       Concat({kStuffedFrame, WithoutFirst(kPlainFrame), kStuffedFrame}),
       {{19, Result::kDelivered}, {56, Result::kDelivered}},
       {kStuffedPayload, kStuffedPayload}},
      {"end byte of a bad frame is consumed too",
       Concat({bad_crc, WithoutFirst(kPlainFrame), kStuffedFrame}),
       {{18, Result::kDiscarded}, {55, Result::kDelivered}},
       {kStuffedPayload}},
      {"escaped end byte: the frame and the next one are lost",
       Concat({escaped_end, kPlainFrame, kStuffedFrame}),
       {{18, Result::kDiscarded}, {55, Result::kDelivered}},
       {kStuffedPayload}},
      {"escape pairing shifted onto the end: the frame and the next one are lost",
       Concat({pairing_shifted, kPlainFrame, kStuffedFrame}),
       {{19, Result::kDiscarded}, {56, Result::kDelivered}},
       {kStuffedPayload}},
      {"marker byte may hold any value",
       Encode(marker_zero),
       {{17, Result::kDelivered}},
       {marker_zero}},
      {"length byte is not checked by the parser",
       Encode(length_ff),
       {{17, Result::kDelivered}},
       {length_ff}},
      {"lone delimiters only restart", {0x1E, 0x1E, 0x1E, 0x1E}, {}, {}},
  };
  // Events and delivered payloads are both compared, so a delivery with the wrong contents at the
  // right index still fails.
  for (const Case& c : cases) {
    const Feeding f = FeedAll(c.stream);
    EXPECT_EQ(f.events, c.events) << c.name;
    EXPECT_EQ(f.delivered, c.delivered) << c.name;
  }
}

TEST(FrameParser, StatesFollowTheFrame) {
  FrameParser parser;
  EXPECT_EQ(parser.state(), FrameParser::State::kHunt);
  for (std::size_t i = 0; i < kPlainFrame.size(); ++i) {
    // For the 18-byte plain frame, bytes 0 to 15 leave kInFrame. After the last CRC byte at 16 the
    // parser waits in kExpectEnd, and the end byte returns it to kHunt.
    const auto expected = i < kPlainFrame.size() - 2    ? FrameParser::State::kInFrame
                          : i == kPlainFrame.size() - 2 ? FrameParser::State::kExpectEnd
                                                        : FrameParser::State::kHunt;
    parser.Feed(kPlainFrame[i]);
    EXPECT_EQ(parser.state(), expected) << "after byte " << i;
  }
}

TEST(FrameParser, RandomFramesBackToBackWithNoiseBetween) {
  std::mt19937 rng = SeededRng();
  for (int round = 0; round < 500; ++round) {
    Bytes stream;
    std::vector<Payload> sent;
    // Each round sends 1 to 8 frames with 0 to 3 noise bytes before each one. Escapes in the noise
    // are kept, since the parser ignores them while hunting.
    const std::size_t frames = 1 + rng() % 8;
    for (std::size_t i = 0; i < frames; ++i) {
      // Noise between frames never holds a delimiter, so it cannot start a frame.
      for (std::size_t n = rng() % 4; n > 0; --n) {
        std::uint8_t b = BiasedByte(rng);
        if (b == kFrameDelimiter) b = 0x00;
        stream.push_back(b);
      }
      sent.push_back(RandomPayload(rng));
      const Bytes frame = Encode(sent.back());
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const Feeding f = FeedAll(stream);
    ASSERT_EQ(f.delivered, sent) << "round " << round;
    // One event per frame sent means nothing was discarded, not even the noise.
    ASSERT_EQ(f.events.size(), sent.size()) << "round " << round << ": something discarded";
  }
}

// Flipping any bit between the delimiters drops the frame and the parser is back in step by
// the following frame. The frame right after it is lost only when the damaged frame's end
// byte is read as escaped data, which needs a 0x1B in front of it: either the flip made that
// byte 0x1B, or it was an escaped CRC byte 0x1B and the flip shifted the escape pairing
// (... 0B 1B 1B 1E becomes ... 1B 1B 1B 1E).
TEST(FrameParser, EverySingleBitFlipDropsTheFrameOnly) {
  std::mt19937 rng = SeededRng();
  std::vector<Payload> payloads = {kPlainPayload, kStuffedPayload, kAllStuffedPayload};
  // The list holds 304 payloads: the three fixed ones, 300 random ones, and kCrc0B1BPayload to
  // cover the shifted pairing.
  for (int i = 0; i < 300; ++i) payloads.push_back(RandomPayload(rng));
  payloads.push_back(kCrc0B1BPayload);

  std::size_t flips = 0;
  std::size_t next_lost = 0;
  for (const Payload& p : payloads) {
    const Bytes frame = Encode(p);
    const Payload next = RandomPayload(rng);
    const Payload after = RandomPayload(rng);
    const Bytes following = Concat({Encode(next), Encode(after)});
    // Only bytes strictly between the two delimiters are flipped, each of their 8 bits in turn.
    for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes damaged = frame;
        damaged[i] = static_cast<std::uint8_t>(damaged[i] ^ (1u << bit));
        const Feeding f = FeedAll(Concat({damaged, following}));
        ++flips;
        // The lost-next-frame outcome is allowed only when the damaged frame's last byte before
        // its end is 0x1B, and only if exactly the third frame arrives.
        const bool end_may_be_escaped = damaged[damaged.size() - 2] == kFrameEscape;
        if (end_may_be_escaped && f.delivered == std::vector<Payload>{after}) {
          ++next_lost;
          continue;
        }
        ASSERT_EQ(f.delivered, (std::vector<Payload>{next, after}))
            << "flip of bit " << bit << " in byte " << i << " of "
            << ::testing::PrintToString(frame);
      }
    }
  }
  // The count of lost next frames is printed rather than asserted, as it depends on the seed.
  std::cout << flips << " flips; the next frame was lost after " << next_lost << " of them\n";
}

// ---------------------------------------------------------------------------------------------
// Payload <-> record

CanRecord PlainRecord() {
  CanRecord r{};
  r.header.priority = 6;
  r.header.pf = 0xEA;
  r.header.ps = 0xFF;
  r.header.sa = 0x00;
  r.header.length.set(3);
  r.data[1] = 0xEE;
  return r;
}

TEST(PayloadFromRecord, WorkedExampleLeavesBytesPastTheLength) {
  const CanRecord r = PlainRecord();
  Payload p{};
  p.fill(0xAA);
  // Only data bytes up to the length are written, so payload indices 9 to 13 keep the 0xAA fill.
  // The marker and length bytes are always written.
  PayloadFromRecord(r.header, r.data, p);
  Payload expected = kPlainPayload;
  std::fill(expected.begin() + 9, expected.end(), 0xAA);
  EXPECT_EQ(p, expected);

  p.fill(0x00);
  PayloadFromRecord(r.header, r.data, p);
  EXPECT_EQ(p, kPlainPayload);
}

TEST(PayloadFromRecord, LengthsAboveEightAreCut) {
  CanRecord r = PlainRecord();
  // Data is filled over the whole array, so whatever is cut must come from the first 8 bytes.
  for (std::uint8_t i = 0; i < kMaxRecordData; ++i) r.data[i] = static_cast<std::uint8_t>(0x40 + i);
  for (const std::uint16_t length : {std::uint16_t{9}, std::uint16_t{42}, std::uint16_t{264}}) {
    r.header.length.set(length);
    Payload p{};
    PayloadFromRecord(r.header, r.data, p);
    // Lengths of 9, 42 and 264 all encode as 8, and exactly data[0..7] is copied.
    EXPECT_EQ(p[5], 8) << length;
    EXPECT_TRUE(std::equal(p.begin() + 6, p.end(), r.data)) << length;
  }
}

TEST(PayloadFromRecord, EmptyRecordNeedsNoData) {
  CanRecord r = PlainRecord();
  r.header.length.set(0);
  Payload p{};
  p.fill(0x55);
  // With length 0 no data is read, so a null pointer is accepted and payload bytes 6 to 13 keep
  // their 0x55 fill.
  PayloadFromRecord(r.header, nullptr, p);
  EXPECT_EQ(p[5], 0);
  EXPECT_TRUE(std::all_of(p.begin() + 6, p.end(), [](std::uint8_t b) { return b == 0x55; }));
}

TEST(RecordFromPayload, WorkedExampleFillsHeaderAndDataOnly) {
  CanRecord r{};
  std::memset(&r, 0x77, sizeof r);
  // The 0x77 fill shows which bytes are written. Code and tag come back as 0, and the marker byte
  // 0x13 is not checked.
  ASSERT_TRUE(RecordFromPayload(WithByte(kPlainPayload, 4, 0x13), r));  // marker ignored
  EXPECT_EQ(r.header.code.get(), 0u);
  EXPECT_EQ(r.header.tag.get(), 0u);
  EXPECT_EQ(r.header.priority, 6);
  EXPECT_EQ(r.header.reserved, 0);
  EXPECT_EQ(r.header.data_page, 0);
  EXPECT_EQ(r.header.pf, 0xEA);
  EXPECT_EQ(r.header.ps, 0xFF);
  EXPECT_EQ(r.header.sa, 0x00);
  EXPECT_EQ(r.header.length.get(), 3);
  EXPECT_EQ(r.data[0], 0x00);
  EXPECT_EQ(r.data[1], 0xEE);
  EXPECT_EQ(r.data[2], 0x00);
  // data[3] keeps the fill, so nothing past the length is written.
  EXPECT_EQ(r.data[3], 0x77);
}

TEST(RecordFromPayload, LengthByteAboveEightIsDropped) {
  for (const unsigned length : {0u, 1u, 8u, 9u, 0x10u, 0x80u, 0xFFu}) {
    CanRecord r{};
    std::memset(&r, 0x77, sizeof r);
    const CanRecord before = r;
    const bool accepted =
        RecordFromPayload(WithByte(kPlainPayload, 5, static_cast<std::uint8_t>(length)), r);
    // Lengths 0 to 8 are accepted. A length of 9 or more returns false and leaves every byte of
    // the record as it was.
    EXPECT_EQ(accepted, length <= 8) << length;
    if (accepted) {
      EXPECT_EQ(r.header.length.get(), length);
    } else {
      EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << length << ": record changed";
    }
  }
}

TEST(RecordFromPayload, RecordsSurviveTheWholeRoundTrip) {
  std::mt19937 rng = SeededRng();
  for (int round = 0; round < 2000; ++round) {
    CanRecord sent{};
    sent.header.priority = static_cast<std::uint8_t>(rng() % 8);
    sent.header.reserved = static_cast<std::uint8_t>(rng() % 2);
    sent.header.data_page = static_cast<std::uint8_t>(rng() % 2);
    sent.header.pf = BiasedByte(rng);
    sent.header.ps = BiasedByte(rng);
    sent.header.sa = BiasedByte(rng);
    // Lengths 0 to 8 cover every value RecordFromPayload accepts, and random field bytes make
    // stuffing common.
    const auto length = static_cast<std::uint16_t>(rng() % 9);
    sent.header.length.set(length);
    for (std::size_t i = 0; i < length; ++i) sent.data[i] = BiasedByte(rng);

    Payload p{};
    PayloadFromRecord(sent.header, sent.data, p);
    const Feeding f = FeedAll(Encode(p));
    ASSERT_EQ(f.delivered.size(), 1u);
    CanRecord got{};
    ASSERT_TRUE(RecordFromPayload(f.delivered[0], got));
    // Only wire_size bytes are compared: the header plus the used data. Code and tag match because
    // sent was zero-initialized and RecordFromPayload sets them to 0.
    ASSERT_EQ(std::memcmp(&got, &sent, sent.wire_size()), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace zrccc
