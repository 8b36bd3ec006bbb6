// Host messages written to the library leave on the serial line as their exact frames.

#include <gtest/gtest.h>

#include "tests/support/peer_link_fixture.h"

namespace zrccc::testing {
namespace {

struct TxCase {
  const char* name;
  zrccc_host_comms_object message;
  Bytes wire;
};

// clang-format off
// Frames written out in full: start, identifier field (priority 6, reserved 0, data page 0,
// pf, ps, sa = own address 0, shifted left by 3), 0x80, length, 8 data bytes, CRC, end.
const TxCase kTxCases[] = {
    {"ProprietaryAWithFourDataBytes", Message(7, 1, 0x26, {0xA1, 0xA2, 0xA3, 0xA4}),
     {0x1E,
      0xC7, 0x79, 0x30, 0x00,                          // pf 0xEF, ps 0x26, sa 0x00
      0x80, 0x06,                                      // marker, 6 data bytes
      0x07, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x00,  // command, subcommand, data
      0x35, 0x6F,                                      // CRC
      0x1E}},
    {"LengthZeroCarriesCommandAndSubcommand", Message(0x10, 0x20, 0x31, {}),
     {0x1E,
      0xC7, 0x79, 0x88, 0x00,                          // pf 0xEF, ps 0x31
      0x80, 0x02,
      0x10, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xB4, 0x05,
      0x1E}},
    {"CommandFiveIsCommandedAddress", Message(5, 0, 0x26, {0x80}),
     {0x1E,
      0xC7, 0xF6, 0xC0, 0x00,                          // pf 0xFE, ps 0xD8, whatever the address
      0x80, 0x03,
      0x05, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x9E, 0x87,
      0x1E}},
    {"LengthSixIsOneFullFrame", Message(1, 2, 0x26, {3, 4, 5, 6, 7, 8}),
     {0x1E,
      0xC7, 0x79, 0x30, 0x00,
      0x80, 0x08,
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
      0x50, 0x19,
      0x1E}},
    {"DelimiterAndEscapeAreStuffed", Message(0x1E, 0x1B, 0x1B, {0x1E}),
     {0x1E,
      0xC7, 0x78, 0xD8, 0x00,                          // pf 0xEF, ps 0x1B
      0x80, 0x03,
      0x1B, 0x1E, 0x1B, 0x1B, 0x1B, 0x1E,              // 1E 1B 1E, each escaped
      0x00, 0x00, 0x00, 0x00, 0x00,
      0xF3, 0xB1,
      0x1E}},
};
// clang-format on

class TxWire : public PeerLinkTest, public ::testing::WithParamInterface<TxCase> {};

TEST_P(TxWire, LeavesAsItsExactFrame) {
  OpenLink();
  ASSERT_EQ(Write(GetParam().message), 0u);
  auto frame = peer_.ReceiveFrame(2000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->bytes, GetParam().wire);
  EXPECT_TRUE(peer_.DrainFrames(100).empty());
  EXPECT_EQ(peer_.discarded(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, TxWire, ::testing::ValuesIn(kTxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerLinkTest, TxPayloadTailKeepsAnEarlierFramesBytes) {
  OpenLink();
  ASSERT_EQ(Write(Message(0x11, 0x22, 0x26, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88})), 0u);
  ASSERT_EQ(Write(Message(0x99, 0xAA, 0x26, {})), 0u);
  auto first = peer_.ReceiveFrame(2000);
  auto second = peer_.ReceiveFrame(2000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->frame.bytes().size(), 8u);
  // clang-format off
  EXPECT_EQ(second->bytes, (Bytes{0x1E,
                                  0xC7, 0x79, 0x30, 0x00, 0x80, 0x02,
                                  0x99, 0xAA,                          // the 2 data bytes
                                  0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // left by the first
                                  0x34, 0x92,
                                  0x1E}));
  // clang-format on
}

TEST_F(PeerLinkTest, TxSourceIsTheOwnAddress) {
  OpenLink();
  core_->set_own_address_for_test(0x42);
  ASSERT_EQ(Write(Message(7, 1, 0x26, {})), 0u);
  auto frame = peer_.ReceiveFrame(2000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->bytes, (Bytes{0x1E, 0xC7, 0x79, 0x32, 0x10,  // sa 0x42
                                 0x80, 0x02, 0x07, 0x01, 0, 0, 0, 0, 0, 0, 0x87, 0xAC, 0x1E}));
}

TEST_F(PeerLinkTest, TxLengthSevenIsNotSentAsOneFrame) {
  OpenLink();
  // Seven data bytes and the two header bytes do not fit one frame: the record goes to the
  // multipacket transmit queue, so no Proprietary A frame carries it.
  ASSERT_EQ(Write(Message(1, 2, 0x26, {1, 2, 3, 4, 5, 6, 7})), 0u);
  for (const auto& f : peer_.DrainFrames(300)) EXPECT_NE(f.frame.id.pf, kPfProprietaryA);
  ASSERT_EQ(Write(Message(1, 2, 0x26, {1, 2, 3, 4, 5, 6})), 0u);
  auto frame = peer_.ReceiveFrame(2000);
  while (frame && frame->frame.id.pf != kPfProprietaryA) frame = peer_.ReceiveFrame(2000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->frame.length, 8);
}

TEST_F(PeerLinkTest, TxManyMessagesLeaveInOrder) {
  OpenLink();
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    const auto seq = static_cast<std::uint8_t>(i);
    ASSERT_EQ(Write(Message(0x40, seq, 0x26, {static_cast<std::uint8_t>(~seq)})), 0u);
  }
  for (int i = 0; i < kCount; ++i) {
    auto f = peer_.ReceiveFrame(2000);
    ASSERT_TRUE(f.has_value()) << "frame " << i << " missing";
    const auto seq = static_cast<std::uint8_t>(i);
    EXPECT_EQ(f->frame.bytes().size(), 3u);
    EXPECT_EQ(f->frame.data[1], seq);
    EXPECT_EQ(f->frame.data[2], static_cast<std::uint8_t>(~seq));
  }
}

TEST(ExportedClass, RoundTripOverThePseudoTerminal) {
  ConverterPeer peer;
  ASSERT_TRUE(peer.ok());
  ZURIvaDozidevidOvero link(peer.device_path().c_str());
  unsigned char own = 0xAA, filter = 0;
  ASSERT_EQ(link.ZRCCC_Open(nullptr, 115200, 12, 16, &own, &filter), 0u);

  auto out = Message(7, 1, 0x26, {0xA1, 0xA2, 0xA3, 0xA4});
  ASSERT_EQ(link.ZRCCC_WriteMsgQueue(&out, sizeof out, 1000), 0u);
  auto frame = peer.ReceiveFrame(2000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->frame, CanFrame::Make(0xEF, 0x26, 0x00, {7, 1, 0xA1, 0xA2, 0xA3, 0xA4}));

  ASSERT_TRUE(peer.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {0x10, 0x02, 0xAA, 0xBB})));
  zrccc_host_comms_object in{};
  ASSERT_EQ(link.ZRCCC_ReadMsgQueue(&in, 2000), 0u);
  EXPECT_EQ(+in.code, 0u);
  EXPECT_EQ(in.command, 0x10);
  EXPECT_EQ(in.subcommand, 0x02);
  EXPECT_EQ(in.address, 0x1C);
  EXPECT_EQ(DataOf(in), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(link.ZRCCC_Close(), 0u);
}

}  // namespace
}  // namespace zrccc::testing
