/*
 * Turns the bytes a queue read delivered into the other format, in both directions. Host to record
 * prefixes the host data with command and subcommand and takes sa from the caller's own address.
 * Record to host reads command and subcommand back out of the first two data bytes and takes the
 * address from sa.
 */
#include "host/conversions.h"

#include <algorithm>

namespace zrccc {

void RecordFromHostMessage(std::span<const std::uint8_t> message, std::uint8_t own_address,
                           LongCanRecord& record) {
  const DeliveredMessage in = DeliveredMessage::Of(message);
  const HostMessageHeader& header = in.header;
  // The cap bounds the copy into record.data + 2; the stored length adds those two command bytes.
  const std::size_t length = std::min(in.data.size(), kHostLongMaxLength);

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
  std::copy_n(in.data.begin(), length, record.data + 2);
  if (header.command == kCommandCommandedAddress) {
    out.pf = kPfCommandedAddress;
    out.ps = kPsCommandedAddress;
  } else {
    out.pf = kPfProprietaryA;
    out.ps = header.address;
  }
}

void HostMessageFromRecord(std::span<const std::uint8_t> record, HostMessage& message) {
  const DeliveredRecord in = DeliveredRecord::Of(record);
  const CanRecordHeader& header = in.header;
  const std::span<const std::uint8_t> received = in.data;
  const std::size_t length = received.size();

  HostMessageHeader& out = message.header;
  out.code.set(0);
  out.command = length > 0 ? received[0] : 0;
  out.subcommand = length > 1 ? received[1] : 0;
  out.address = header.sa;
  // This runs after command is set from received[0], so an Address Claimed record's first data
  // byte is not reported as the command.
  if (header.pf == kPfAddressClaimed) out.command = kCommandAddressClaimed;
  // The body skips the two command bytes, so a record with 0 to 2 data bytes gives 0. The body is
  // capped at kHostShortData so the copy fits message.data.
  const std::size_t body = std::min(length > 2 ? length - 2 : 0, kHostShortData);
  out.length.set(static_cast<std::uint16_t>(body));
  std::copy_n(received.begin() + (length > 2 ? 2 : 0), body, message.data);
}

}  // namespace zrccc
