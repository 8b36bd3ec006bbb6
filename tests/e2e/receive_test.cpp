// Frames sent by the converter reach the host as host messages, filtered and routed.

#include <gtest/gtest.h>

#include "tests/support/peer_link_fixture.h"

namespace zrccc::testing {
namespace {

// One frame the converter sends and the host message it should become. The cases expect the
// frame's first data byte as command, its second as subcommand, its source address as address, and
// the rest as data.
struct RxCase {
  const char* name;
  CanFrame frame;
  std::uint8_t command, subcommand, address;
  Bytes data;
};

// For example, {0x10, 0x02, 0xAA, 0xBB} from 0x1C becomes command 0x10, subcommand 0x02, address
// 0x1C, data AA BB. A PF 0xEE frame is the exception: its command is 0x85, its first data byte is
// dropped, and its second becomes the subcommand. With fewer than two data bytes the subcommand is
// 0 and there is no data.
const RxCase kRxCases[] = {
    {"ProprietaryA",
     CanFrame::Make(0xEF, 0x00, 0x1C, {0x10, 0x02, 0xAA, 0xBB}),
     0x10,
     0x02,
     0x1C,
     {0xAA, 0xBB}},
    {"AddressClaimedIsCommand85",
     CanFrame::Make(0xEE, 0xFF, 0x80, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}),
     0x85,
     0xD1,
     0x80,
     {0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}},
    {"TwoDataBytesGiveLengthZero",
     CanFrame::Make(0xEF, 0x00, 0x33, {0x05, 0x06}),
     0x05,
     0x06,
     0x33,
     {}},
    {"OneDataByteGivesLengthZero", CanFrame::Make(0xEF, 0x00, 0x34, {0x07}), 0x07, 0x00, 0x34, {}},
    {"PduTwoIsAccepted", CanFrame::Make(0xFE, 0xCA, 0x35, {1, 2, 3}), 1, 2, 0x35, {3}},
};

class RxMessage : public PeerLinkTest, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxMessage, ReachesTheHost) {
  OpenLink();
  const RxCase& c = GetParam();
  ASSERT_TRUE(peer_.SendFrame(c.frame));
  auto m = Read(2000);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(+m->code, 0u);
  EXPECT_EQ(m->command, c.command);
  EXPECT_EQ(m->subcommand, c.subcommand);
  EXPECT_EQ(m->address, c.address);
  EXPECT_EQ(DataOf(*m), c.data);
  // A short silence after the message shows that each frame gives exactly one host message.
  EXPECT_FALSE(Read(100).has_value());
}

// Each instance is named by its case so a failure points at the frame that broke.
INSTANTIATE_TEST_SUITE_P(Frames, RxMessage, ::testing::ValuesIn(kRxCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// A frame numbered `n` in its subcommand.
CanFrame Numbered(std::uint8_t n) {
  // Each frame's subcommand carries its number and its data is the single byte 0xC3, so the host
  // side can tell which good frame arrived and in what order.
  return CanFrame::Make(0xEF, 0x00, 0x1C, {0x50, n, 0xC3});
}

TEST_F(PeerLinkTest, RxBadBytesNeverStopGoodFrames) {
  OpenLink();
  Bytes flipped = ConverterPeer::Encode(Numbered(99));
  flipped[9] ^= 0x04;  // a data bit: the CRC no longer checks
  Bytes cut = ConverterPeer::Encode(Numbered(98));
  cut.resize(8);  // cut short; the next start byte restarts the parser
  Bytes bad_escape = {0x1E, 0x1B, 0x05};
  Payload too_long = ConverterPeer::PayloadOf(Numbered(97));
  // The payload is re-encoded below so that only this length byte is wrong and the framing and CRC
  // still match it.
  too_long[5] = 9;  // a length byte no converter sends: dropped, nothing overflows
  // There are six junk pieces, the last being three start bytes in a row.
  const std::vector<Bytes> junk = {
      {0x00, 0xFF, 0x13, 0x37}, flipped, cut, bad_escape, ConverterPeer::EncodePayload(too_long),
      {0x1E, 0x1E, 0x1E}};

  // Each junk piece follows a good frame, and one more good frame closes the stream: good frames 0
  // to 5 sit before the six pieces and frame 6 comes last, so n ends at 7.
  Bytes stream;
  std::uint8_t n = 0;
  for (const Bytes& j : junk) {
    const Bytes good = ConverterPeer::Encode(Numbered(n++));
    stream.insert(stream.end(), good.begin(), good.end());
    stream.insert(stream.end(), j.begin(), j.end());
  }
  const Bytes last = ConverterPeer::Encode(Numbered(n++));
  stream.insert(stream.end(), last.begin(), last.end());
  // One raw write puts the good and bad bytes back to back, so the parser has to resynchronise
  // inside a single burst.
  ASSERT_TRUE(peer_.SendRaw(stream));

  // The good frames must all arrive in stream order, so message i must carry subcommand i.
  for (std::uint8_t i = 0; i < n; ++i) {
    auto m = Read(2000);
    ASSERT_TRUE(m.has_value()) << "good frame " << int{i} << " lost";
    EXPECT_EQ(m->subcommand, i);
    EXPECT_EQ(DataOf(*m), Bytes{0xC3});
  }
  EXPECT_FALSE(Read(200).has_value()) << "a bad frame was delivered";
}

// Each step sets the receive filter, reads it back, and sends a PDU1 frame addressed to PS,
// followed by a PDU2 marker. In numbers, 0x25 has the 0x20 bit set but not the 0x02 bit, and those
// two filters give opposite results.
TEST_F(PeerLinkTest, RxFramesForOtherNodesPassTheFilter) {
  OpenLink();
  struct Step {
    std::uint8_t filter;
    std::uint8_t ps;
    bool accepted;
  };
  const Step steps[] = {
      {0xFF, 0x25, true},  {0x00, 0x25, false}, {0x20, 0x25, true},
      {0x02, 0x25, false}, {0x00, 0x00, true},  // addressed to this node: no filter applies
  };
  std::uint8_t n = 0;
  for (const Step& s : steps) {
    ASSERT_EQ(core_->SetRxFilter(s.filter), 0u);
    std::uint8_t got = 0;
    ASSERT_EQ(core_->GetRxFilter(&got), 0u);
    ASSERT_EQ(got, s.filter);
    // The step number n rides in the subcommand so a message left over from an earlier step cannot
    // pass for this one.
    ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, s.ps, 0x1C, {0x60, n})));
    // A PDU2 frame behind it is always accepted; it tells when the first was handled.
    ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xFE, 0x00, 0x1C, {0x61, n})));
    // The first message is the PDU1 frame when it was accepted, or the marker when it was filtered
    // out.
    auto m = Read(2000);
    ASSERT_TRUE(m.has_value());
    if (s.accepted) {
      EXPECT_EQ(m->command, 0x60) << "filter " << int{s.filter};
      EXPECT_EQ(m->subcommand, n);
      m = Read(2000);
      ASSERT_TRUE(m.has_value());
    }
    EXPECT_EQ(m->command, 0x61) << "filter " << int{s.filter};
    EXPECT_EQ(m->subcommand, n);
    ++n;
  }
}

TEST_F(PeerLinkTest, RxTransportFramesOnlyReachTheHostWhenForOtherNodes) {
  OpenLink();
  // From here on, transport frames to 0x80 count as addressed to this node.
  core_->set_own_address_for_test(0x80);
  // To this node they belong to the multipacket threads; to others they are plain frames.
  const CanFrame to_us[] = {
      CanFrame::Make(0xEB, 0x80, 0x33, {1, 2, 3, 4, 5, 6, 7, 8}),     // TP.DT
      CanFrame::Make(0xEC, 0x80, 0x33, {0x15, 0, 0, 0, 0, 0, 0, 0}),  // unknown control: dropped
      CanFrame::Make(0xEC, 0x80, 0x33,
                     {0xFF, 1, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0}),  // abort, no transfer
  };
  for (const CanFrame& f : to_us) ASSERT_TRUE(peer_.SendFrame(f));
  // The same TP.DT PF addressed to another node is treated as an ordinary frame. Its data 9, 8, 7
  // becomes command 9, subcommand 8 and data {7}.
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEB, 0x25, 0x33, {9, 8, 7})));
  auto m = Read(2000);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->address, 0x33);
  EXPECT_EQ(m->command, 9);
  EXPECT_EQ(m->subcommand, 8);
  EXPECT_EQ(DataOf(*m), Bytes{7});
  // This frame follows the three sent to 0x80, so once it has arrived, silence shows that none of
  // the three reached the host.
  EXPECT_FALSE(Read(200).has_value());
}

TEST_F(PeerLinkTest, RxEveryFrameSetsTheFrameEventOnce) {
  std::atomic<int> frame_events{0};
  std::atomic<EventHandle> frame_event{nullptr};
  // The rule never fails a call and only counts SetEvent calls on the frame event, which is event
  // 0.
  faulty_.FailWhen(
      FaultyPlatform::Op::SetEvent,
      [&](const FaultyPlatform::Call& call) {
        if (call.event != nullptr && call.event == frame_event.load()) ++frame_events;
        return false;
      },
      0);
  OpenLink();
  frame_event = core_->event_for_test(0);
  ASSERT_EQ(core_->SetRxFilter(0), 0u);
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x25, 0x1C, {1, 2})));  // dropped by the filter
  ASSERT_TRUE(peer_.SendRaw(Bytes{0x1E, 0x01, 0x02}));                     // cut short
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xFE, 0x00, 0x1C, {3, 4})));  // delivered
  ASSERT_TRUE(Read(2000).has_value());
  // The filtered frame and the delivered frame each set the event once, and the fragment sets it
  // not at all.
  EXPECT_EQ(frame_events.load(), 2);
}

}  // namespace
}  // namespace zrccc::testing
