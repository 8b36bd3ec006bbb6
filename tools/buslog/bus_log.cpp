/*
 * Turns CAN frames into candump text lines and into pcap records, and writes them to files. The
 * free functions build the text or byte images. CandumpWriter and PcapWriter only open a file and
 * pass those images on. Each writer sets a failure flag on its first failed write or flush, and
 * every later write is then dropped. PcapWriter writes the file header in its constructor, so all
 * records come after it. Both formats take their timestamps from Split.
 */
#include "tools/buslog/bus_log.h"

#include <algorithm>
#include <cinttypes>

namespace zrccc::tools {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, std::uint8_t byte) {
  // High nibble first: 0xDE appends 'D' then 'E'.
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

void AppendIdentifier(std::string& out, std::uint32_t identifier) {
  // Four bytes from the top, so the result is always 8 hex digits; 0x18EF2600 becomes "18EF2600".
  for (int shift = 24; shift >= 0; shift -= 8) {
    AppendHex(out, static_cast<std::uint8_t>(identifier >> shift));
  }
}

struct SplitTime {
  std::int64_t seconds;
  std::int64_t micros;
};

SplitTime Split(WallTime when) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Rounds down for times before the epoch so micros stays in 0..999999: us = -1 gives seconds =
  // (-1 - 999999) / 1000000 = -1 and micros = -1 + 1000000 = 999999, where plain division would
  // give 0 and -1.
  const std::int64_t seconds = us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000;
  return {seconds, us - seconds * 1'000'000};
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  // Little-endian, lowest byte first, as the pcap headers here are written.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::span<const std::uint8_t> DataOf(const CanFrame& frame) {
  // Caps the length at the 8 bytes of storage, so a bad length byte never reads past the array.
  return {frame.data.data(), std::min<std::size_t>(frame.length, frame.data.size())};
}

std::string FrameText(const CanFrame& frame) {
  std::string out;
  AppendIdentifier(out, frame.Identifier());
  out.push_back('#');
  for (std::uint8_t b : DataOf(frame)) AppendHex(out, b);
  return out;
}

std::string CandumpLine(WallTime when, std::string_view iface, std::uint32_t identifier,
                        std::span<const std::uint8_t> data) {
  const SplitTime t = Split(when);
  char stamp[48];
  // The %06 pads micros, so 5 us prints as ".000005".
  std::snprintf(stamp, sizeof stamp, "(%" PRId64 ".%06" PRId64 ") ", t.seconds, t.micros);
  std::string out = stamp;
  out.append(iface);
  out.push_back(' ');
  // Only the 29 identifier bits are printed; any flag bits above them are dropped.
  AppendIdentifier(out, identifier & 0x1FFFFFFFu);
  out.push_back('#');
  if (data.size() > 8) out.append("#0");  // long-frame form, flags 0
  for (std::uint8_t b : data) AppendHex(out, b);
  return out;
}

std::string CandumpLine(WallTime when, std::string_view iface, const CanFrame& frame) {
  return CandumpLine(when, iface, frame.Identifier(), DataOf(frame));
}

CandumpWriter::CandumpWriter(const std::string& path, std::string iface)
    : file_(std::fopen(path.c_str(), "w")), iface_(std::move(iface)) {}

CandumpWriter::~CandumpWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void CandumpWriter::Put(const std::string& line) {
  if (file_ == nullptr || failed_) return;
  // A failed fputs or fputc sets failed_, and Put then ignores every later line.
  if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF) failed_ = true;
}

void CandumpWriter::Write(WallTime when, const CanFrame& frame) {
  Put(CandumpLine(when, iface_, frame));
}

void CandumpWriter::Write(WallTime when, std::uint32_t identifier,
                          std::span<const std::uint8_t> data) {
  Put(CandumpLine(when, iface_, identifier, data));
}

void CandumpWriter::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) failed_ = true;
}

std::array<std::uint8_t, kPcapHeaderSize> PcapFileHeader() {
  std::array<std::uint8_t, kPcapHeaderSize> h{};
  PutLe32(&h[0], 0xA1B2C3D4u);  // microsecond timestamps
  h[4] = 2;                     // version 2.4
  h[6] = 4;
  // thiszone and sigfigs stay 0
  PutLe32(&h[16], 65535);  // snapshot length
  PutLe32(&h[20], kLinkTypeSocketCan);
  return h;
}

std::array<std::uint8_t, kPcapRecordHeaderSize + kSocketCanFrameSize> PcapRecord(
    WallTime when, const CanFrame& frame) {
  std::array<std::uint8_t, kPcapRecordHeaderSize + kSocketCanFrameSize> r{};
  const SplitTime t = Split(when);
  // Seconds and micros are cut to 32 bits each, as the record header holds them.
  PutLe32(&r[0], static_cast<std::uint32_t>(t.seconds));
  PutLe32(&r[4], static_cast<std::uint32_t>(t.micros));
  // The captured length and the original length are both the whole 16-byte SocketCAN frame.
  PutLe32(&r[8], kSocketCanFrameSize);
  PutLe32(&r[12], kSocketCanFrameSize);
  // The SocketCAN header is in network byte order in this link type, unlike the pcap headers.
  const std::uint32_t id = frame.Identifier() | kCanExtendedFlag;
  // Most significant byte first: priority 6, PF 0xEF, PS 0x26, SA 0 with the flag gives 98 EF 26
  // 00.
  for (std::size_t i = 0; i < 4; ++i) r[16 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  const std::size_t length = DataOf(frame).size();
  // The length byte sits at frame offset 4 and data starts at offset 8. Bytes 21 to 23 and any
  // unused data bytes stay 0 from the value-initialised array.
  r[20] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < length; ++i) r[24 + i] = frame.data[i];
  return r;
}

PcapWriter::PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
  const auto header = PcapFileHeader();
  // The header goes out before any record; if fopen failed, Put drops it and ok() reports false.
  Put(header.data(), header.size());
}

PcapWriter::~PcapWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void PcapWriter::Put(const void* bytes, std::size_t size) {
  if (file_ == nullptr || failed_) return;
  // A short fwrite sets failed_, so no later record is written after a partial one.
  if (std::fwrite(bytes, 1, size, file_) != size) failed_ = true;
}

void PcapWriter::Write(WallTime when, const CanFrame& frame) {
  const auto record = PcapRecord(when, frame);
  Put(record.data(), record.size());
}

void PcapWriter::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) failed_ = true;
}

}  // namespace zrccc::tools
