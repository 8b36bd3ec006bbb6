#pragma once
/// The simulator's simple ISO 11783 nodes: pure, frame in, frames out, no threads, no time.
/// The simulator hands every bus frame to each node (except its own frames) and puts what
/// the node answers on the bus.
///
///   Responder (0x26 by default): answers every Proprietary A frame addressed to it with a
///   Proprietary A frame to the sender carrying the same data bytes:
///     in   18EF2600#0701DEADBEEF   0x00 -> 0x26
///     out  18EF0026#0701DEADBEEF   0x26 -> 0x00
///
///   AddressClaimer (0x80 by default): sends Address Claimed (PGN 60928) to the global
///   address with its eight-byte NAME
///     18EEFF80#5A00601C008100A0
///   when asked (Claim), on a request for PGN 60928 (PGN 59904 to it or to everyone, data
///   00 EE 00), and on a Commanded Address frame (PGN 65240) in the short form the host can
///   send with command 5: data byte 1 (the host's subcommand) is the new address, which the
///   node takes and claims at once. Addresses 0xFE and 0xFF are not taken.

#include <array>
#include <cstdint>
#include <vector>

#include "tools/converter_peer/converter_peer.h"

namespace zrccc::tools {

inline constexpr std::uint8_t kGlobalAddress = 0xFF;
inline constexpr std::uint8_t kNullAddress = 0xFE;
inline constexpr std::uint8_t kPfRequest = 0xEA;  // PGN 59904

class Responder {
 public:
  explicit Responder(std::uint8_t address) : address_(address) {}
  std::uint8_t address() const { return address_; }
  /// Appends the answer to `frame`, if any, to `out`.
  void OnFrame(const CanFrame& frame, std::vector<CanFrame>& out) const;

 private:
  std::uint8_t address_;
};

class AddressClaimer {
 public:
  using Name = std::array<std::uint8_t, 8>;
  static constexpr Name kDefaultName = {0x5A, 0x00, 0x60, 0x1C, 0x00, 0x81, 0x00, 0xA0};

  explicit AddressClaimer(std::uint8_t address, Name name = kDefaultName)
      : address_(address), name_(name) {}
  std::uint8_t address() const { return address_; }
  const Name& name() const { return name_; }

  /// The Address Claimed frame from the current address.
  CanFrame ClaimFrame() const;
  void OnFrame(const CanFrame& frame, std::vector<CanFrame>& out);

 private:
  std::uint8_t address_;
  Name name_;
};

}  // namespace zrccc::tools
