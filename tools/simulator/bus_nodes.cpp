/*
 * Implements how the responder and the address claimer react to one bus frame: each OnFrame checks
 * the identifier's PF, PS and SA fields and appends any answer to the caller's vector, leaving it
 * untouched otherwise. The claimer's address changes only through a Commanded Address frame, and
 * each claim is built from the current address.
 */
#include "tools/simulator/bus_nodes.h"

#include "contracts/records.h"

namespace zrccc::tools {

void Responder::OnFrame(const CanFrame& frame, std::vector<CanFrame>& out) const {
  // A frame whose source is the node's own address is ignored, so its own answer can never set off
  // another.
  if (frame.id.pf != kPfProprietaryA || frame.id.ps != address_ || frame.id.sa == address_) {
    return;
  }
  CanFrame answer = frame;
  answer.id = IdentifierFields{kDefaultPriority, 0, 0, kPfProprietaryA, frame.id.sa, address_};
  out.push_back(answer);
}

CanFrame AddressClaimer::ClaimFrame() const {
  CanFrame f;
  f.id = IdentifierFields{kDefaultPriority, 0, 0, kPfAddressClaimed, kGlobalAddress, address_};
  f.length = 8;
  f.data = name_;
  return f;
}

void AddressClaimer::OnFrame(const CanFrame& frame, std::vector<CanFrame>& out) {
  const std::uint8_t pf = frame.id.pf;
  const std::uint8_t ps = frame.id.ps;
  if (pf == kPfRequest && (ps == address_ || ps == kGlobalAddress) && frame.length >= 3 &&
      frame.data[0] == 0x00 && frame.data[1] == kPfAddressClaimed && frame.data[2] == 0x00) {
    out.push_back(ClaimFrame());
    return;
  }
  if (pf == kPfCommandedAddress && ps == kPsCommandedAddress && frame.length >= 2) {
    const std::uint8_t wanted = frame.data[1];
    // 0xFE and 0xFF cannot be taken: the frame is ignored and nothing is claimed.
    if (wanted >= kNullAddress) return;
    address_ = wanted;
    out.push_back(ClaimFrame());
  }
}

}  // namespace zrccc::tools
