#pragma once
/// Traces of CAN traffic in the two formats other tools read.
///
/// candump log, one frame per line (can-utils' canplayer and python-can read it):
///   (1700000000.123456) can0 18EF2600#0701DEADBEEF
///    seconds.micros      iface  identifier (8 hex digits: extended) # data, 2 hex digits a byte
/// A line with more than 8 data bytes uses the long-frame form `id##0data` (flags 0); only
/// logs of messages, never of bus frames, contain such lines.
///
/// pcap, link type 227 (LINKTYPE_CAN_SOCKETCAN), one 16-byte record per frame:
///   98 EF 26 00   identifier with the extended-frame flag 0x80000000, big-endian
///   04            data length
///   00 00 00      padding, reserved
///   07 01 DE AD 00 00 00 00   data, zero-filled to 8 bytes
/// Wireshark and tshark decode the identifier as J1939 (priority, PGN, source, destination).
///
/// Writers are for one thread at a time. A writer that cannot open or write its file reports
/// it through ok(); later writes are ignored.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "tools/converter_peer/converter_peer.h"

namespace zrccc::tools {

using WallTime = std::chrono::system_clock::time_point;

/// The data bytes of `frame`, never more than its 8 bytes of room (a frame decoded from a bad
/// length byte may claim more).
std::span<const std::uint8_t> DataOf(const CanFrame& frame);

/// The candump line of `frame`, without the line end.
std::string CandumpLine(WallTime when, std::string_view iface, const CanFrame& frame);
/// The same for any number of data bytes under a 29-bit identifier.
std::string CandumpLine(WallTime when, std::string_view iface, std::uint32_t identifier,
                        std::span<const std::uint8_t> data);

/// "18EF2600#0701DEADBEEF": identifier and data as candump writes them, without time and iface.
std::string FrameText(const CanFrame& frame);

inline constexpr std::uint32_t kLinkTypeSocketCan = 227;
inline constexpr std::uint32_t kCanExtendedFlag = 0x80000000u;
inline constexpr std::size_t kPcapHeaderSize = 24;
inline constexpr std::size_t kPcapRecordHeaderSize = 16;
inline constexpr std::size_t kSocketCanFrameSize = 16;

class CandumpWriter {
 public:
  CandumpWriter(const std::string& path, std::string iface);
  ~CandumpWriter();
  CandumpWriter(const CandumpWriter&) = delete;
  CandumpWriter& operator=(const CandumpWriter&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }
  void Write(WallTime when, const CanFrame& frame);
  void Write(WallTime when, std::uint32_t identifier, std::span<const std::uint8_t> data);
  /// Flushes what was written, so that a reader sees every line so far.
  void Flush();

 private:
  void Put(const std::string& line);

  std::FILE* file_ = nullptr;
  std::string iface_;
  bool failed_ = false;
};

class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }
  void Write(WallTime when, const CanFrame& frame);
  void Flush();

 private:
  void Put(const void* bytes, std::size_t size);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

/// The 24-byte pcap file header (microsecond timestamps, link type 227), little-endian.
std::array<std::uint8_t, kPcapHeaderSize> PcapFileHeader();
/// The record header and SocketCAN frame of one CAN frame.
std::array<std::uint8_t, kPcapRecordHeaderSize + kSocketCanFrameSize> PcapRecord(
    WallTime when, const CanFrame& frame);

}  // namespace zrccc::tools
