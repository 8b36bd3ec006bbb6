#include "host/conversions.h"

#include <algorithm>
#include <cstring>

namespace zrccc {
namespace {

/// The header of `bytes` as far as it was received; the rest reads as 0.
template <typename Header>
Header HeaderOf(std::span<const std::uint8_t> bytes) {
  Header header{};
  std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof(Header)));
  return header;
}

/// The data bytes that follow a header of `header_size` bytes.
std::span<const std::uint8_t> DataAfter(std::span<const std::uint8_t> bytes,
                                        std::size_t header_size) {
  if (bytes.size() <= header_size) return {};
  return bytes.subspan(header_size);
}

}  // namespace

void RecordFromHostMessage(std::span<const std::uint8_t> message, std::uint8_t own_address,
                           LongCanRecord& record) {
  const auto header = HeaderOf<HostMessageHeader>(message);
  const auto available = DataAfter(message, kHostHeaderSize);
  const std::size_t length =
      std::min({std::size_t{header.length.get()}, available.size(), kHostLongMaxLength});

  CanRecordHeader& out = record.header;
  out.code.set(0);
  out.tag.set(0);
  out.priority = kDefaultPriority;
  out.reserved = 0;
  out.data_page = 0;
  out.sa = own_address;
  out.length.set(static_cast<std::uint16_t>(length + 2));
  record.data[0] = header.command;
  record.data[1] = header.subcommand;
  std::copy_n(available.begin(), length, record.data + 2);
  if (header.command == kCommandCommandedAddress) {
    out.pf = kPfCommandedAddress;
    out.ps = kPsCommandedAddress;
  } else {
    out.pf = kPfProprietaryA;
    out.ps = header.address;
  }
}

void HostMessageFromRecord(std::span<const std::uint8_t> record, HostMessage& message) {
  const auto header = HeaderOf<CanRecordHeader>(record);
  const auto received = DataAfter(record, kCanRecordHeaderSize);
  const std::size_t length = std::min(std::size_t{header.length.get()}, received.size());

  HostMessageHeader& out = message.header;
  out.code.set(0);
  out.command = length > 0 ? received[0] : 0;
  out.subcommand = length > 1 ? received[1] : 0;
  out.address = header.sa;
  if (header.pf == kPfAddressClaimed) out.command = kCommandAddressClaimed;
  const std::size_t body = std::min(length > 2 ? length - 2 : 0, kHostShortData);
  out.length.set(static_cast<std::uint16_t>(body));
  std::copy_n(received.begin() + (length > 2 ? 2 : 0), body, message.data);
}

}  // namespace zrccc
