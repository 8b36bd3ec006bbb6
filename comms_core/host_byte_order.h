#pragma once
/// The exported host records (zrccc_host_comms_object and its long form) hold `code` and
/// `length` as the host's own integers, as a host program written for its machine expects.
/// Inside the library a host message travels as a HostMessage, whose integers are
/// little-endian byte groups like those of every other record. These two functions are the
/// only crossing between the forms: WriteMessage converts a message as it enters the host
/// transmit queue, ReadMessage as it leaves the host receive queue. On a little-endian host
/// both forms are the same bytes and nothing changes.
///
/// Example, code 2,101,100,258 (0x7D3C3EE2) and length 3:
///   exported on a big-endian host   7D 3C 3E E2  cmd sub addr  00 03  data...
///   exported on a little-endian one E2 3E 3C 7D  cmd sub addr  03 00  data...
///   inside the library (any host)   E2 3E 3C 7D  cmd sub addr  03 00  data...
/// Pure functions over bytes; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "contracts/records.h"
#include "zrccc/zrccc.h"

namespace zrccc {

static_assert(offsetof(zrccc_host_comms_object, code) == offsetof(HostMessageHeader, code) &&
              offsetof(zrccc_host_comms_object, length) == offsetof(HostMessageHeader, length) &&
              offsetof(zrccc_host_comms_object_long, length) ==
                  offsetof(HostMessageHeader, length));

/// The header of an exported record (short or long form; `exported` holds at least its 9
/// header bytes) as the library carries it.
inline HostMessageHeader HostHeaderFromExported(const std::uint8_t* exported) {
  HostMessageHeader header;
  std::memcpy(&header, exported, sizeof header);
  std::uint32_t code = 0;
  std::uint16_t length = 0;
  std::memcpy(&code, exported + offsetof(zrccc_host_comms_object, code), sizeof code);
  std::memcpy(&length, exported + offsetof(zrccc_host_comms_object, length), sizeof length);
  header.code.set(code);
  header.length.set(length);
  return header;
}

/// Writes `header`, as the library carries it, over the header of an exported record.
inline void StoreHostHeaderExported(const HostMessageHeader& header, std::uint8_t* exported) {
  std::memcpy(exported, &header, sizeof header);
  const std::uint32_t code = header.code.get();
  const std::uint16_t length = header.length.get();
  std::memcpy(exported + offsetof(zrccc_host_comms_object, code), &code, sizeof code);
  std::memcpy(exported + offsetof(zrccc_host_comms_object, length), &length, sizeof length);
}

}  // namespace zrccc
