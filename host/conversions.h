#pragma once
/// Conversions between host messages and CanRecords. Pure functions over fixed buffers: no
/// locks, no I/O, no allocation; any thread may call them.
///
/// Every function takes the bytes exactly as a queue read delivered them (a span of the
/// received length), never trusts a length field beyond those bytes, and never writes past
/// the destination's capacity. Header bytes missing from a short input read as 0.
///
/// Host message to record, for the main transmit thread. A message written as
///   00 00 00 00  07  01  26  04 00  A1 A2 A3 A4
///   code         cmd sub addr len   data
/// becomes a record with priority 6, pf 0xEF, ps 0x26 (Proprietary A to 0x26), sa = own
/// address, length 6 and data 07 01 A1 A2 A3 A4. Command 5 selects pf 0xFE, ps 0xD8
/// (Commanded Address) whatever the address holds.
///
/// Record to host message, for the main receive thread: data[0] and data[1] become command
/// and subcommand, sa becomes the address, and the remaining length − 2 bytes the data; a
/// record from pf 0xEE (Address Claimed) reports command 0x85.

#include <cstdint>
#include <span>

#include "contracts/records.h"

namespace zrccc {

/// Command byte that selects the Commanded Address group when sending.
inline constexpr std::uint8_t kCommandCommandedAddress = 5;
/// Command byte reported for a received Address Claimed message.
inline constexpr std::uint8_t kCommandAddressClaimed = 0x85;

/// Whether a host message with `host_length` data bytes leaves as one frame (the serial
/// transmit thread alone carries it) or as a multipacket transfer: the bus carries the command
/// and subcommand before the data.
constexpr bool FitsOneFrame(std::size_t host_length) {
  return host_length + 2 <= kMaxFrameData;
}

/// Builds the record that carries `message` (the bytes read from the host transmit queue) on
/// the bus. Its length is the message's length + 2; a length field claiming more bytes than
/// `message` holds, or more than 510, is cut to what is there and fits. `tag` and `code` are 0.
void RecordFromHostMessage(std::span<const std::uint8_t> message, std::uint8_t own_address,
                           LongCanRecord& record);

/// Builds the host message for `record` (the bytes read from the CAN receive queue). The
/// message's length is the record's length − 2, and 0 for a record of fewer than two data
/// bytes, which reports the data bytes it has as command and subcommand.
void HostMessageFromRecord(std::span<const std::uint8_t> record, HostMessage& message);

}  // namespace zrccc
