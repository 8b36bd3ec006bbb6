/*
 * Tracks the FrameParser's state byte by byte to know where each frame started and how many bytes
 * it has taken, so frames the parser abandons without reporting a result still count as damaged.
 * Each delivered payload becomes a CanFrame, handed to the callback with the capture offset of its
 * start byte. Call Finish once, after the last Feed.
 */
#include "tools/zrccc/capture_decoder.h"

#include <algorithm>

namespace zrccc::cli {

void CaptureDecoder::Feed(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    const FrameParser::State before = parser_.state();
    const bool in_frame = before == FrameParser::State::kInFrame;
    // A delimiter starts a frame while hunting, or inside a frame unless the byte before it was an
    // escape, in which case it is data.
    const bool starts =
        byte == kFrameDelimiter && (before == FrameParser::State::kHunt || (in_frame && !escaped_));
    if (starts) {
      // An unescaped delimiter inside a frame restarts the parser: the frame so far is lost.
      if (in_frame && frame_bytes_ > 0) ++damaged_;
      frame_bytes_ = 0;
      frame_start_ = offset_;
    } else if (before != FrameParser::State::kHunt) {
      ++frame_bytes_;
    }
    escaped_ = in_frame && !escaped_ && !starts && byte == kFrameEscape;
    ++offset_;

    switch (parser_.Feed(byte)) {
      case FrameParser::Result::kNone:
        break;
      case FrameParser::Result::kDiscarded:
        ++damaged_;
        frame_bytes_ = 0;
        escaped_ = false;
        break;
      case FrameParser::Result::kDelivered: {
        frame_bytes_ = 0;
        escaped_ = false;
        const Payload& p = parser_.payload();
        // Byte 5 of the payload is the data length: the identifier field fills the bytes before it
        // and the data follows from byte 6.
        if (p[5] > kMaxFrameData) {
          ++damaged_;
          break;
        }
        tools::CanFrame frame;
        IdentifierField field;
        std::copy_n(p.begin(), field.size(), field.begin());
        frame.id = UnpackIdentifier(field);
        frame.length = p[5];
        std::copy_n(p.begin() + 6, frame.length, frame.data.begin());
        ++frames_;
        if (on_frame_) on_frame_(frame_start_, frame);
        break;
      }
    }
  }
}

void CaptureDecoder::Finish() {
  if (parser_.state() != FrameParser::State::kHunt && frame_bytes_ > 0) ++damaged_;
  parser_ = FrameParser{};
  frame_bytes_ = 0;
  escaped_ = false;
}

}  // namespace zrccc::cli
