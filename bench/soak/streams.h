#pragma once
/// What the clean soak and the chaos soak share: the four numbered streams' commands and
/// nodes, how a number is carried, and the process's resident memory.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zrccc::soak {

inline constexpr std::uint8_t kEchoCommand = 0x40;
inline constexpr std::uint8_t kInjectedCommand = 0x41;
inline constexpr std::uint8_t kTpOutCommand = 0x42;
inline constexpr std::uint8_t kTpInCommand = 0x43;
inline constexpr std::uint8_t kResponder = 0x26;
inline constexpr std::uint8_t kInjector = 0x27;
inline constexpr std::uint8_t kTpReceiver = 0x30;
inline constexpr std::uint8_t kTpSender = 0x90;

/// A message's number, as four little-endian bytes.
inline void PutSeq(std::uint8_t* p, std::uint32_t seq) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(seq >> (8 * i));
}
inline std::uint32_t GetSeq(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

/// A multipacket message's bytes after its command header: its number, then a pattern.
inline std::vector<std::uint8_t> TpBody(std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> body(size);
  PutSeq(body.data(), seq);
  for (std::size_t i = 4; i < size; ++i) body[i] = static_cast<std::uint8_t>(seq * 7 + i);
  return body;
}

/// The process's resident memory in KiB; -1 where the system does not say.
inline long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return -1;
}

inline unsigned long long U(std::uint64_t v) {
  return static_cast<unsigned long long>(v);
}

}  // namespace zrccc::soak
