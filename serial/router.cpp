#include "serial/router.h"

namespace zrccc {
namespace {

RouteTarget RouteTransportControl(const CanRecordHeader& header, std::span<const std::uint8_t> data,
                                  const RouteBytes& bytes) {
  // A control frame without its control byte is nothing a transport thread could act on.
  if (data.empty()) return RouteTarget::kDrop;
  switch (data[0]) {
    case kTpCmCts:
    case kTpCmEoma:
      return RouteTarget::kTpTxControl;
    case kTpCmRts:
    case kTpCmBam:
      return RouteTarget::kTpRx;
    case kTpCmAbort:
      // An abort goes to the transfer it names; the outgoing one wins when both match.
      if (header.sa == bytes.tx_session_peer) return RouteTarget::kTpTxControl;
      if (header.sa == bytes.rx_session_peer) return RouteTarget::kTpRx;
      return RouteTarget::kDrop;
    default:
      return RouteTarget::kDrop;
  }
}

}  // namespace

RouteTarget RouteFrame(const CanRecordHeader& header, std::span<const std::uint8_t> data,
                       const RouteBytes& bytes) {
  if (!RouteNeedsAddress(header)) return RouteTarget::kCanRx;
  if (header.ps == bytes.own_address) {
    if (header.pf == kPfTpData) return RouteTarget::kTpRx;
    if (header.pf == kPfTpConnection) return RouteTransportControl(header, data, bytes);
    return RouteTarget::kCanRx;
  }
  return (header.ps & bytes.rx_filter) != 0 ? RouteTarget::kCanRx : RouteTarget::kDrop;
}

QueueId QueueFor(RouteTarget target) {
  switch (target) {
    case RouteTarget::kTpTxControl:
      return kTpTxControlQueue;
    case RouteTarget::kTpRx:
      return kTpRxQueue;
    case RouteTarget::kCanRx:
    case RouteTarget::kDrop:
      break;
  }
  return kCanRxQueue;
}

}  // namespace zrccc
