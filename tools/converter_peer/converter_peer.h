#pragma once
/// ConverterPeer: the serial-to-CAN converter's side of the link, for tests and tools. It owns
/// a pseudo-terminal pair; the library opens the slave side (`device_path()`, the device it
/// is constructed with) and the peer plays the converter on the master side.
///
///   library --serial frames--> slave | master --> ReceiveFrame(): CanFrame + the exact bytes
///   library <--serial frames-- slave | master <-- SendFrame(CanFrame) / SendRaw(bytes)
///
/// A frame sent by the peer is encoded with the library's codec; anything else, garbage,
/// cut or corrupted frames included, goes out with SendRaw, usually built from Encode().
/// Frames from the library are parsed byte by byte with the library's parser; bytes that do
/// not make a good frame are counted in `discarded()` and skipped.
///
/// Threads: one thread may send while another receives; each direction is for one thread at
/// a time. HangUp must not overlap either. No call blocks longer than its time-out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serial/codec.h"
#include "tools/pty/pty_pair.h"

namespace zrccc::tools {

/// One CAN 2.0B extended frame, as the converter sees it on the bus.
struct CanFrame {
  IdentifierFields id{};               // priority, reserved, data_page, pf, ps, sa
  std::uint8_t length = 0;             // 0 to 8
  std::array<std::uint8_t, 8> data{};  // bytes past `length` are 0

  /// A frame of priority 6 (unless given) with the bytes listed (at most 8 are kept).
  static CanFrame Make(std::uint8_t pf, std::uint8_t ps, std::uint8_t sa,
                       std::initializer_list<std::uint8_t> bytes, std::uint8_t priority = 6);
  /// The 29-bit identifier.
  std::uint32_t Identifier() const;
  std::span<const std::uint8_t> bytes() const { return {data.data(), length}; }
  friend bool operator==(const CanFrame&, const CanFrame&) = default;
};

/// A frame as it came from the library: decoded, and the serial bytes that carried it, from
/// its start byte to its end byte.
struct WireFrame {
  CanFrame frame;
  std::vector<std::uint8_t> bytes;
};

class ConverterPeer {
 public:
  ConverterPeer() = default;
  ConverterPeer(const ConverterPeer&) = delete;
  ConverterPeer& operator=(const ConverterPeer&) = delete;

  /// False when the pseudo-terminal could not be set up; `error()` has the errno value.
  bool ok() const { return pty_.ok(); }
  int error() const { return pty_.error(); }
  /// The device the library must open (the slave side).
  const std::string& device_path() const { return pty_.slave_path(); }

  /// The serial frame of `frame`: its payload (data bytes past the length 0) encoded.
  static std::vector<std::uint8_t> Encode(const CanFrame& frame);
  /// The serial frame of any payload, e.g. one whose length byte no converter would send.
  static std::vector<std::uint8_t> EncodePayload(const Payload& payload);
  static Payload PayloadOf(const CanFrame& frame);

  /// Sends one frame to the library; false when the line did not take it within the time.
  bool SendFrame(const CanFrame& frame, int timeout_ms = 1000);
  /// Sends bytes unchanged.
  bool SendRaw(std::span<const std::uint8_t> bytes, int timeout_ms = 1000);

  /// The next good frame the library sent, waiting up to `timeout_ms` in all; nothing when
  /// none completed in time or the line failed.
  std::optional<WireFrame> ReceiveFrame(int timeout_ms);
  /// Waits `quiet_ms` and returns every good frame that arrived meanwhile.
  std::vector<WireFrame> DrainFrames(int quiet_ms);
  /// Bytes or frames from the library that the parser dropped so far.
  std::size_t discarded() const { return discarded_; }

  /// Hangs up the line: the library's reads and writes of the port then fail.
  void HangUp() { pty_.CloseMaster(); }
  PtyPair& pty() { return pty_; }

 private:
  /// Feeds one received byte; true with `out` filled when it completed a good frame.
  bool Take(std::uint8_t byte, WireFrame& out);

  PtyPair pty_;
  FrameParser parser_;
  std::vector<std::uint8_t> raw_;      // bytes of the frame being received
  bool raw_escaped_ = false;           // the last byte of raw_ was an escape
  std::vector<std::uint8_t> pending_;  // read from the line, not yet parsed
  std::size_t pending_pos_ = 0;
  std::size_t discarded_ = 0;
};

}  // namespace zrccc::tools
