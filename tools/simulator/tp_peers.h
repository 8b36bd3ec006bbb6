#pragma once
/// The simulator's multipacket nodes. Each is a TpNode (the scriptable transport node) on a
/// private serial link of its own: the node plays the converter side of a pseudo-terminal,
/// the simulator opens the other side (`link_path()`) and passes the node the bus frames
/// addressed to it, and puts on the bus what the node sends. Each node runs its script on a
/// thread of its own, so a transfer takes real time on the bus like any other traffic.
///
///   TpReceiverPeer (0x30 by default) takes the host's multipacket messages: it answers an
///   RTS with one CTS for every packet, collects the packets and confirms with an EOMA. On
///   demand it holds the transfer first (a CTS for 0 packets every 500 ms), refuses it with
///   a Connection Abort, or stays silent, so that the host gives up.
///
///   TpSenderPeer (0x90 by default) sends multipacket messages to the host, serving every
///   CTS (retransmissions included) until the host's EOMA or abort. On demand it aborts its
///   own transfer after the first packet.
///
/// Both use this system's byte order inside TP.CM frames (size and PGN most significant
/// byte first). Outcomes are kept for the caller; Stop ends the script within about 100 ms,
/// letting a transfer in progress end first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/converter_peer/converter_peer.h"
#include "tools/tpnode/tp_node.h"

namespace zrccc::tools {

enum class TpOutcome : std::uint8_t {
  kComplete,       // every byte crossed and the EOMA was given
  kAbortedByNode,  // the simulated node sent the Connection Abort
  kAbortedByHost,  // the host sent the Connection Abort
  kNoAnswer,       // the other side stopped answering
  kIgnored,        // the node stayed silent on purpose
};
const char* TpOutcomeText(TpOutcome outcome);

/// One transfer as a simulated node saw it.
struct TpTransfer {
  std::uint8_t peer = 0;              // the host side's address
  std::vector<std::uint8_t> message;  // the bytes (received: by sequence number; 0xFF unfilled)
  TpOutcome outcome = TpOutcome::kNoAnswer;
};

class TpPeerBase {
 public:
  /// `notify` is called after each finished transfer, on the node's thread.
  TpPeerBase(std::uint8_t address, std::uint8_t host_address, std::function<void()> notify);
  virtual ~TpPeerBase();
  TpPeerBase(const TpPeerBase&) = delete;
  TpPeerBase& operator=(const TpPeerBase&) = delete;

  bool ok() const { return peer_.ok(); }
  std::uint8_t address() const { return node_.address(); }
  /// The simulator's end of the node's private link.
  const std::string& link_path() const { return peer_.device_path(); }

  void Start();
  void Stop();
  /// Every transfer finished so far, oldest first (at most the last 64).
  std::vector<TpTransfer> transfers() const;

 protected:
  virtual void Step() = 0;  // one pass of the script; returns within about 100 ms when idle
  void Record(TpTransfer transfer);
  bool stopping() const { return stop_.load(); }
  /// Sleeps up to `ms`, less when Stop is called.
  void Pause(int ms);

  ConverterPeer peer_;
  TpNode node_;
  const std::uint8_t host_address_;

 private:
  void Run();

  std::function<void()> notify_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TpTransfer> transfers_;
};

class TpReceiverPeer : public TpPeerBase {
 public:
  enum class Mode : std::uint8_t { kNormal, kHold, kAbort, kSilent };
  using TpPeerBase::TpPeerBase;

  /// Applies from the next RTS. `hold_ms`: how long kHold holds before it asks for packets.
  void SetMode(Mode mode, int hold_ms = 0);

 protected:
  void Step() override;

 private:
  TpTransfer Take(const TpRts& rts);

  std::mutex mode_mutex_;
  Mode mode_ = Mode::kNormal;
  int hold_ms_ = 0;
};

class TpSenderPeer : public TpPeerBase {
 public:
  using TpPeerBase::TpPeerBase;

  /// Queues one message for the host (at least 9 bytes, at most 1785).
  void Send(std::vector<std::uint8_t> message);
  /// From the next transfer on, abort after the first packet.
  void SetAbortAfterFirstPacket(bool on) { abort_after_first_.store(on); }

 protected:
  void Step() override;

 private:
  std::mutex queue_mutex_;
  std::condition_variable queued_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::atomic<bool> abort_after_first_{false};
};

}  // namespace zrccc::tools
