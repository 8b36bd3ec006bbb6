// The router's decision over an arbitrary frame and arbitrary shared bytes. The data bytes
// live in an allocation of exactly the frame's length, so a read past them is a sanitizer
// finding. Beyond the rules of where each kind of frame may go, the decision must not
// depend on what it is said not to read: the shared bytes a frame does not need, the data
// bytes after the control byte, and the header fields other than pf, ps and sa.
//
// Input: pf, ps, sa, length (mod 9), that many data bytes, the four shared bytes (own
// address, receive filter, tx and rx session peers), four other shared bytes, then noise
// for the header's other fields.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "serial/router.h"

namespace {

using zrccc::RouteBytes;
using zrccc::RouteTarget;

RouteBytes ReadBytes(zrccc::fuzz::FuzzInput& in) {
  RouteBytes b{};
  b.own_address = in.Byte();
  b.rx_filter = in.Byte();
  b.tx_session_peer = in.Byte();
  b.rx_session_peer = in.Byte();
  return b;
}

void CheckRules(const zrccc::CanRecordHeader& h, std::span<const std::uint8_t> data,
                const RouteBytes& b, RouteTarget target) {
  if (h.pf >= zrccc::kPfFirstPdu2) {
    ZRCCC_FUZZ_CHECK(target == RouteTarget::kCanRx);
    return;
  }
  if (h.ps != b.own_address) {
    // Frames for other nodes, transport frames included, pass through the filter alone.
    ZRCCC_FUZZ_CHECK(target ==
                     ((h.ps & b.rx_filter) != 0 ? RouteTarget::kCanRx : RouteTarget::kDrop));
    return;
  }
  if (h.pf == zrccc::kPfTpData) {
    ZRCCC_FUZZ_CHECK(target == RouteTarget::kTpRx);
    return;
  }
  if (h.pf != zrccc::kPfTpConnection) {
    ZRCCC_FUZZ_CHECK(target == RouteTarget::kCanRx);
    return;
  }
  // TP.CM to this node: never to the host; an abort only to the transfer of its sender.
  ZRCCC_FUZZ_CHECK(target != RouteTarget::kCanRx);
  if (data.empty()) {
    ZRCCC_FUZZ_CHECK(target == RouteTarget::kDrop);
    return;
  }
  const std::uint8_t control = data[0];
  if (control == zrccc::kTpCmAbort) {
    if (target == RouteTarget::kTpTxControl) ZRCCC_FUZZ_CHECK(h.sa == b.tx_session_peer);
    if (target == RouteTarget::kTpRx) {
      ZRCCC_FUZZ_CHECK(h.sa == b.rx_session_peer && h.sa != b.tx_session_peer);
    }
    if (target == RouteTarget::kDrop) {
      ZRCCC_FUZZ_CHECK(h.sa != b.tx_session_peer && h.sa != b.rx_session_peer);
    }
    return;
  }
  const bool answer = control == zrccc::kTpCmCts || control == zrccc::kTpCmEoma;
  const bool opener = control == zrccc::kTpCmRts || control == zrccc::kTpCmBam;
  ZRCCC_FUZZ_CHECK(target == (answer   ? RouteTarget::kTpTxControl
                              : opener ? RouteTarget::kTpRx
                                       : RouteTarget::kDrop));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zrccc::fuzz::FuzzInput in(data, size);
  zrccc::CanRecordHeader h{};
  h.pf = in.Byte();
  h.ps = in.Byte();
  h.sa = in.Byte();
  const std::size_t length = in.Byte() % (zrccc::kMaxFrameData + 1);
  h.length.set(static_cast<std::uint16_t>(length));
  // Exactly `length` bytes: reading one more is out of bounds.
  const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length == 0 ? 1 : length]);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = in.Byte();
  const std::span<const std::uint8_t> frame_data(bytes.get(), length);
  const RouteBytes shared = ReadBytes(in);
  const RouteBytes other = ReadBytes(in);

  const RouteTarget target = zrccc::RouteFrame(h, frame_data, shared);
  CheckRules(h, frame_data, shared, target);
  if (target != RouteTarget::kDrop) {
    const zrccc::QueueId q = zrccc::QueueFor(target);
    ZRCCC_FUZZ_CHECK(q == (target == RouteTarget::kCanRx         ? zrccc::kCanRxQueue
                           : target == RouteTarget::kTpTxControl ? zrccc::kTpTxControlQueue
                                                                 : zrccc::kTpRxQueue));
  }

  // The locks are taken only for what the decision reads: it must not change with bytes
  // read without them.
  if (!zrccc::RouteNeedsAddress(h)) {
    ZRCCC_FUZZ_CHECK(zrccc::RouteFrame(h, frame_data, other) == target);
  } else if (!zrccc::RouteNeedsSession(h, shared.own_address)) {
    const RouteBytes mixed{shared.own_address, shared.rx_filter, other.tx_session_peer,
                           other.rx_session_peer};
    ZRCCC_FUZZ_CHECK(zrccc::RouteFrame(h, frame_data, mixed) == target);
  }
  // Only the control byte of the data decides.
  ZRCCC_FUZZ_CHECK(zrccc::RouteFrame(h, frame_data.first(length == 0 ? 0 : 1), shared) == target);
  // Nor do the header fields that carry no address.
  zrccc::CanRecordHeader noisy = h;
  noisy.code.set(in.U16());
  noisy.tag.set(in.U16());
  noisy.priority = in.Byte();
  noisy.reserved = in.Byte();
  noisy.data_page = in.Byte();
  noisy.length.set(in.U16());
  ZRCCC_FUZZ_CHECK(zrccc::RouteFrame(noisy, frame_data, shared) == target);
  return 0;
}
