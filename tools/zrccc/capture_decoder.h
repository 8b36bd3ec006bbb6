#pragma once
/// CaptureDecoder: turns raw serial bytes, as they crossed the wire between the library and
/// the converter, back into CAN frames, and counts the frames lost as damaged on the way:
/// a bad escape, end byte or CRC; a length byte above 8; a frame cut short by the start of
/// the next (an unescaped 0x1E inside a frame); a frame still open when the capture ends.
/// Bytes between frames are not frames and are not counted. Pure: no I/O.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "serial/codec.h"
#include "tools/converter_peer/converter_peer.h"

namespace zrccc::cli {

class CaptureDecoder {
 public:
  /// `on_frame` receives each good frame and the offset of its start byte in the capture.
  explicit CaptureDecoder(std::function<void(std::size_t offset, const tools::CanFrame&)> on_frame)
      : on_frame_(std::move(on_frame)) {}

  void Feed(std::span<const std::uint8_t> bytes);
  /// Ends the capture; a frame still open counts as damaged.
  void Finish();

  std::size_t frames() const { return frames_; }
  std::size_t damaged() const { return damaged_; }

 private:
  std::function<void(std::size_t, const tools::CanFrame&)> on_frame_;
  FrameParser parser_;
  bool escaped_ = false;         // the last byte inside a frame was an unescaped 0x1B
  std::size_t frame_bytes_ = 0;  // bytes after the start byte of the frame being read
  std::size_t frame_start_ = 0;
  std::size_t offset_ = 0;
  std::size_t frames_ = 0;
  std::size_t damaged_ = 0;
};

}  // namespace zrccc::cli
