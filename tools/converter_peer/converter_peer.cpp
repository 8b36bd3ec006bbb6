/*
 * Plays the converter side of a serial link. It encodes CAN frames into serial bytes with the
 * library's codec, and parses bytes read from the pseudo-terminal master back into frames, keeping
 * each frame's exact bytes. ReceiveFrame reads chunks into pending_ and feeds them one byte at a
 * time to Take. Take runs the library's FrameParser and keeps raw_ in step with it. pending_ and
 * the parser state carry over between calls, so bytes read past one frame are used by the next
 * call. DrainFrames calls ReceiveFrame repeatedly against one shared deadline.
 */
#include "tools/converter_peer/converter_peer.h"

#include <algorithm>
#include <chrono>

namespace zrccc::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left still waits 1 ms instead of 0; a deadline that has passed gives 0.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

CanFrame CanFrame::Make(std::uint8_t pf, std::uint8_t ps, std::uint8_t sa,
                        std::initializer_list<std::uint8_t> bytes, std::uint8_t priority) {
  CanFrame f;
  // The reserved bit and the data page are always 0 here.
  f.id = IdentifierFields{priority, 0, 0, pf, ps, sa};
  f.length = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), f.data.size()));
  std::copy_n(bytes.begin(), f.length, f.data.begin());
  return f;
}

std::uint32_t CanFrame::Identifier() const {
  // Priority goes in bits 26 to 28, then reserved, data page, PF, PS and SA; priority 6, PF 0xEF,
  // PS 0x26, SA 0 gives 0x18EF2600.
  return std::uint32_t{id.priority} << 26 | std::uint32_t{id.reserved} << 25 |
         std::uint32_t{id.data_page} << 24 | std::uint32_t{id.pf} << 16 |
         std::uint32_t{id.ps} << 8 | id.sa;
}

Payload ConverterPeer::PayloadOf(const CanFrame& frame) {
  Payload p{};
  // Payload layout: packed identifier first, then kPayloadMarker at index 4, the length at 5 and
  // the data from 6. Bytes past the length stay 0.
  const IdentifierField field = PackIdentifier(frame.id);
  std::copy(field.begin(), field.end(), p.begin());
  p[4] = kPayloadMarker;
  p[5] = frame.length;
  std::copy_n(frame.data.begin(), std::min<std::size_t>(frame.length, 8), p.begin() + 6);
  return p;
}

std::vector<std::uint8_t> ConverterPeer::EncodePayload(const Payload& payload) {
  std::array<std::uint8_t, kMaxFrameSize> out{};
  const std::size_t n = EncodeFrame(payload, out);
  // Only the n bytes that EncodeFrame filled are returned.
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::uint8_t> ConverterPeer::Encode(const CanFrame& frame) {
  return EncodePayload(PayloadOf(frame));
}

bool ConverterPeer::SendFrame(const CanFrame& frame, int timeout_ms) {
  return SendRaw(Encode(frame), timeout_ms);
}

bool ConverterPeer::SendRaw(std::span<const std::uint8_t> bytes, int timeout_ms) {
  // After HangUp the master descriptor is -1, so sending returns false instead of writing.
  if (pty_.master_fd() < 0) return false;
  return pty_.WriteMaster(bytes.data(), bytes.size(), timeout_ms);
}

bool ConverterPeer::Take(std::uint8_t byte, WireFrame& out) {
  // Track the frame's own bytes beside the parser: an unescaped delimiter outside a frame, or
  // inside one, starts the bytes of a new frame, as it restarts the parser.
  const FrameParser::State before = parser_.state();
  // A new frame starts on a delimiter seen while hunting, or on an unescaped delimiter inside a
  // frame. A delimiter right after an escape is data.
  const bool starts =
      byte == kFrameDelimiter && (before == FrameParser::State::kHunt ||
                                  (before == FrameParser::State::kInFrame && !raw_escaped_));
  if (starts) raw_.clear();
  // Bytes seen while hunting between frames are not recorded.
  if (before != FrameParser::State::kHunt || starts) raw_.push_back(byte);
  // An escape byte counts only inside a frame and only when it is not itself escaped, so a doubled
  // escape cancels itself.
  raw_escaped_ =
      before == FrameParser::State::kInFrame && !raw_escaped_ && !starts && byte == kFrameEscape;

  switch (parser_.Feed(byte)) {
    case FrameParser::Result::kNone:
      return false;
    case FrameParser::Result::kDiscarded:
      ++discarded_;
      raw_.clear();
      raw_escaped_ = false;
      return false;
    case FrameParser::Result::kDelivered:
      break;
  }
  const Payload& p = parser_.payload();
  raw_escaped_ = false;
  // A well-formed payload that claims more than 8 data bytes is rejected. This check also keeps
  // the copy below within the 8-byte array.
  if (p[5] > kMaxFrameData) {
    // No CAN frame carries more than 8 bytes: count it with the damaged ones.
    ++discarded_;
    raw_.clear();
    return false;
  }
  IdentifierField field;
  std::copy_n(p.begin(), field.size(), field.begin());
  out.frame = CanFrame{};
  out.frame.id = UnpackIdentifier(field);
  out.frame.length = p[5];
  std::copy_n(p.begin() + 6, out.frame.length, out.frame.data.begin());
  out.bytes = raw_;
  raw_.clear();
  return true;
}

std::optional<WireFrame> ConverterPeer::ReceiveFrame(int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  WireFrame frame;
  for (;;) {
    // Bytes left over from an earlier call are parsed before anything new is read.
    while (pending_pos_ < pending_.size()) {
      if (Take(pending_[pending_pos_++], frame)) return frame;
    }
    pending_.clear();
    pending_pos_ = 0;
    if (pty_.master_fd() < 0) return std::nullopt;
    std::array<std::uint8_t, 256> chunk;
    // The read gets only what is left of the single deadline; 0 bytes means the wait ended.
    const long n = pty_.ReadMaster(chunk.data(), chunk.size(), MsLeft(deadline));
    if (n < 0) return std::nullopt;
    pending_.assign(chunk.begin(), chunk.begin() + n);
    // With 0 bytes and time still left, the loop reads again; the call returns only on a frame, an
    // error or the deadline.
    if (n == 0 && MsLeft(deadline) == 0) return std::nullopt;
  }
}

std::vector<WireFrame> ConverterPeer::DrainFrames(int quiet_ms) {
  std::vector<WireFrame> frames;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(quiet_ms);
  while (auto f = ReceiveFrame(MsLeft(deadline))) frames.push_back(std::move(*f));
  return frames;
}

}  // namespace zrccc::tools
