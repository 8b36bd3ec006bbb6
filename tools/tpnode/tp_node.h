#pragma once
/// TpNode: a scriptable node on the CAN side of a ConverterPeer that speaks the transport
/// protocol in connection mode, with this system's byte order: the size and the PGN inside
/// TP.CM frames most significant byte first. It is written from the wire format alone and
/// shares no code with the library's transport threads, so a test that passes through it
/// checks the library against a second, independent reading of the protocol.
///
/// Frames, as this node writes them (d0..d7):
///   RTS   10 sizeH sizeL packets limit  page pf ps
///   CTS   11 packets next FF FF         page pf ps
///   EOMA  13 sizeH sizeL packets FF     page pf ps
///   BAM   20 sizeH sizeL packets FF     page pf ps
///   abort FF FF FF FF FF                page pf ps
///   TP.DT seq b0..b6 (0xFF past the end of the message)
///
/// One thread drives a node. Frames from the library that are not addressed to this node
/// are kept in strays() rather than dropped, so a test can look at them.

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/converter_peer/converter_peer.h"

namespace zrccc::tools {

using TpBytes = std::vector<std::uint8_t>;

/// The three PGN bytes of a TP.CM frame: page bits (bit 0 data page, bit 1 reserved), PF, PS.
struct TpPgn {
  std::uint8_t page = 0x00;
  std::uint8_t pf = 0xEF;
  std::uint8_t ps = 0x00;
  friend bool operator==(const TpPgn&, const TpPgn&) = default;
};

/// An RTS as this node read it.
struct TpRts {
  std::uint8_t from = 0;
  std::uint16_t size = 0;
  std::uint8_t packets = 0;
  std::uint8_t limit = 0;
  TpPgn pgn;
  CanFrame frame;
};

class TpNode {
 public:
  static constexpr std::uint8_t kRts = 0x10;
  static constexpr std::uint8_t kCts = 0x11;
  static constexpr std::uint8_t kEoma = 0x13;
  static constexpr std::uint8_t kBam = 0x20;
  static constexpr std::uint8_t kAbort = 0xFF;
  static constexpr std::uint8_t kPfCm = 0xEC;
  static constexpr std::uint8_t kPfDt = 0xEB;

  /// `library` is the address the library answers from (its own address, 0 after open).
  TpNode(ConverterPeer& peer, std::uint8_t address, std::uint8_t library = 0x00)
      : peer_(peer), address_(address), library_(library) {}

  std::uint8_t address() const { return address_; }

  // ---- Frames sent to the library; each returns false when the line did not take it.
  bool SendRts(std::uint16_t size, std::uint8_t packets, TpPgn pgn, std::uint8_t limit = 0xFF);
  bool SendCts(std::uint8_t packets, std::uint8_t next, TpPgn pgn);
  bool SendEoma(std::uint16_t size, std::uint8_t packets, TpPgn pgn);
  bool SendBam(std::uint16_t size, std::uint8_t packets, TpPgn pgn);
  bool SendAbort(TpPgn pgn);
  /// Packet `seq` of `message`: bytes 7 × (seq − 1) onwards, 0xFF past the end.
  bool SendPacket(std::uint8_t seq, const TpBytes& message);
  /// Any TP.CM frame with the eight bytes given.
  bool SendControl(const TpBytes& eight);

  // ---- Frames from the library addressed to this node.
  std::optional<CanFrame> NextFrame(int timeout_ms);
  /// The next TP.CM frame; TP.DT frames met meanwhile are kept in skipped_packets().
  std::optional<CanFrame> NextControl(int timeout_ms);
  std::optional<TpRts> ExpectRts(int timeout_ms);
  /// Nothing addressed to this node arrives within `quiet_ms`.
  bool Quiet(int quiet_ms);

  const std::vector<CanFrame>& strays() const { return strays_; }
  const std::vector<CanFrame>& skipped_packets() const { return skipped_packets_; }

  // ---- Receiving one transfer from the library, by plan.
  struct CtsStep {
    std::uint8_t packets;
    std::uint8_t next;
    int delay_ms = 0;  // pause before this CTS
  };
  enum class Finish { kEoma, kAbort, kSilent };
  struct ReceivePlan {
    std::vector<CtsStep> steps;  // none: one CTS for every packet from packet 1
    Finish finish = Finish::kEoma;
  };
  struct ReceiveResult {
    std::optional<TpRts> rts;
    std::vector<CanFrame> packets;   // every TP.DT received, in order of arrival
    TpBytes message;                 // bytes by sequence number, over the announced size
    std::vector<bool> filled;        // which bytes of `message` some packet carried
    std::vector<CanFrame> controls;  // TP.CM frames from the library after the RTS
    bool complete() const;
  };
  ReceiveResult Receive(const ReceivePlan& plan, int timeout_ms = 3000);

  // ---- Sending one message to the library in order, serving every CTS it sends
  // (retransmissions included) until its EOMA or abort.
  struct SendResult {
    std::vector<CanFrame> controls;  // TP.CM frames from the library, in order
    bool eoma = false;
    bool aborted = false;
  };
  SendResult SendMessage(const TpBytes& message, TpPgn pgn, int timeout_ms = 3000);

  static std::uint8_t PacketsFor(std::size_t size) {
    return static_cast<std::uint8_t>((size + 6) / 7);
  }

 private:
  bool SendCm(std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
              std::uint8_t b4, TpPgn pgn);

  ConverterPeer& peer_;
  std::uint8_t address_;
  std::uint8_t library_;
  std::vector<CanFrame> strays_;
  std::vector<CanFrame> skipped_packets_;
};

}  // namespace zrccc::tools
