#pragma once
/// What the link benchmark's runs exchange, and the plain tools both sides use to move it:
/// numbered frames whose every byte depends on their number, the checks that read the number
/// back and say whether the bytes are as sent, and non-blocking descriptor helpers.
///
/// The frame helpers are pure and allocate nothing, so they may run inside a window in which
/// allocations are counted. The descriptor helpers wait only as long as each says.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "serial/codec.h"
#include "tools/converter_peer/converter_peer.h"
#include "zrccc/zrccc.h"

namespace zrccc::bench {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::uint8_t kHost = 0x00;    // the library's own address after Open
constexpr std::uint8_t kNode = 0x26;    // the node on the bus the single frames come from / go to
constexpr std::uint8_t kTpNode = 0x30;  // the transport node that takes the 510-byte messages
constexpr std::uint8_t kPriority = 6;
constexpr std::uint8_t kPfProprietaryA = 0xEF;
constexpr std::uint8_t kPfTpCm = 0xEC;
constexpr std::uint8_t kPfTpDt = 0xEB;
constexpr std::uint32_t kQueueTimeout = 258;
constexpr int kReadWaitMs = 100;                  // one ZRCCC_ReadMsgQueue or poll
constexpr auto kQuiet = std::chrono::seconds(1);  // nothing more is coming

/// The eight data bytes of frame `seq`: command, subcommand, the sequence number (LE), and two
/// bytes that depend on it, so that any byte out of place shows.
inline std::array<std::uint8_t, 8> FrameData(std::uint32_t seq) {
  const auto b = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
  const std::uint8_t sub = b(seq * 151u + 17u);
  const std::uint8_t mix = b((seq >> 5) ^ 0xA5u);
  return {0x07, sub, b(seq), b(seq >> 8), b(seq >> 16), b(seq >> 24), mix, b(sub + mix + seq)};
}

inline Payload MakePayload(std::uint8_t pf, std::uint8_t ps, std::uint8_t sa,
                           const std::array<std::uint8_t, 8>& data, std::uint8_t length = 8) {
  Payload p{};
  const IdentifierField id = PackIdentifier(IdentifierFields{kPriority, 0, 0, pf, ps, sa});
  std::copy(id.begin(), id.end(), p.begin());
  p[4] = kPayloadMarker;
  p[5] = length;
  std::copy(data.begin(), data.end(), p.begin() + 6);
  return p;
}

/// Frame `seq` from the node to the host.
inline Payload ToHostPayload(std::uint32_t seq) {
  return MakePayload(kPfProprietaryA, kHost, kNode, FrameData(seq));
}

inline tools::CanFrame ToHostFrame(std::uint32_t seq) {
  const auto d = FrameData(seq);
  return tools::CanFrame::Make(kPfProprietaryA, kHost, kNode,
                               {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]}, kPriority);
}

/// Host message `seq` for the node: it crosses as one frame carrying FrameData(seq).
inline zrccc_host_comms_object HostMessage(std::uint32_t seq) {
  const auto d = FrameData(seq);
  zrccc_host_comms_object m{};
  m.command = d[0];
  m.subcommand = d[1];
  m.address = kNode;
  m.length = 6;
  std::copy(d.begin() + 2, d.end(), m.data);
  return m;
}

/// The sequence number of a message the host received; true when every byte is as sent.
inline bool CheckHostMessage(const zrccc_host_comms_object& m, std::uint32_t* seq) {
  *seq = static_cast<std::uint32_t>(m.data[0]) | static_cast<std::uint32_t>(m.data[1]) << 8 |
         static_cast<std::uint32_t>(m.data[2]) << 16 | static_cast<std::uint32_t>(m.data[3]) << 24;
  const auto d = FrameData(*seq);
  return m.code == 0 && m.address == kNode && m.length == 6 && m.command == d[0] &&
         m.subcommand == d[1] && std::equal(d.begin() + 2, d.end(), m.data);
}

/// The plain host's own conversion of a delivered payload into a host message.
inline bool PayloadToHostMessage(const Payload& p, zrccc_host_comms_object& m) {
  if (p[5] < 2 || p[5] > 8) return false;
  IdentifierField field;
  std::copy_n(p.begin(), field.size(), field.begin());
  const IdentifierFields id = UnpackIdentifier(field);
  m.code = 0;
  m.command = id.pf == 0xEE ? 0x85 : p[6];
  m.subcommand = p[7];
  m.address = id.sa;
  m.length = static_cast<std::uint16_t>(p[5] - 2);
  std::copy_n(p.begin() + 8, p[5] - 2, m.data);
  return true;
}

/// The sequence number of a frame the host sent; true when every byte is as it should be.
inline bool CheckFromHostPayload(const Payload& p, std::uint32_t* seq) {
  *seq = static_cast<std::uint32_t>(p[8]) | static_cast<std::uint32_t>(p[9]) << 8 |
         static_cast<std::uint32_t>(p[10]) << 16 | static_cast<std::uint32_t>(p[11]) << 24;
  const Payload want = MakePayload(kPfProprietaryA, kNode, kHost, FrameData(*seq));
  // Byte 4 is not significant to a receiver (any value is delivered).
  return std::equal(want.begin(), want.begin() + 4, p.begin()) &&
         std::equal(want.begin() + 5, want.end(), p.begin() + 5);
}

/// One encoded frame.
struct Wire {
  std::array<std::uint8_t, kMaxFrameSize> bytes{};
  std::size_t size = 0;
};
inline Wire Encode(const Payload& p) {
  Wire w;
  w.size = EncodeFrame(p, w.bytes);
  return w;
}

/// Writes all bytes to a non-blocking descriptor, waiting in poll for room. False when a
/// write failed.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);

/// The device opened as the plain host opens it: read and write, non-blocking, no
/// controlling terminal. -1 when it cannot be opened.
int OpenDevice(const std::string& path);

/// Frames from a descriptor, one at a time, with the bytes past a frame kept for the next.
class FrameSource {
 public:
  explicit FrameSource(int fd) : fd_(fd) {}
  /// The next good payload before `deadline`; nothing when none came or a read failed.
  std::optional<Payload> Next(Clock::time_point deadline);

 private:
  int fd_;
  FrameParser parser_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace zrccc::bench
