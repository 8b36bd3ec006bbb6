// The converter peer's own handling of what arrives from the library's side of the line.
#include "tools/converter_peer/converter_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zrccc::tools {
namespace {

TEST(ConverterPeer, FrameClaimingMoreThanEightBytesIsCountedAsDamaged) {
  ConverterPeer peer;
  ASSERT_TRUE(peer.ok());
  // Opening the peer's device path plays the library's side of the line; O_NOCTTY keeps the
  // terminal from becoming this process's controlling terminal.
  const int slave = open(peer.device_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  Payload oversized = ConverterPeer::PayloadOf(CanFrame::Make(0xEF, 0x26, 0x00, {1, 2, 3}));
  // Byte 5 is set to 9, which the test name treats as a claimed length above eight.
  oversized[5] = 9;
  std::vector<std::uint8_t> stream = ConverterPeer::EncodePayload(oversized);
  const CanFrame good = CanFrame::Make(0xEF, 0x26, 0x00, {4, 5});
  const std::vector<std::uint8_t> next = ConverterPeer::Encode(good);
  // Both frames go out in one write, so the peer must skip the damaged frame and still find the
  // good one in the same stream.
  stream.insert(stream.end(), next.begin(), next.end());
  ASSERT_EQ(write(slave, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

  // A value here means the damaged frame was not returned. The good frame's bytes must match
  // exactly, and the discard count must be exactly one.
  const std::optional<WireFrame> received = peer.ReceiveFrame(2000);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->frame, good);
  EXPECT_EQ(received->bytes, next);
  EXPECT_EQ(peer.discarded(), 1u);
  close(slave);
}

}  // namespace
}  // namespace zrccc::tools
