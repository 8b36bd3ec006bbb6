/*
 * Runs the simulator's two multipacket nodes, each on a thread of its own. Start launches Run,
 * which calls the subclass's Step until Stop sets the flag; Step returns within about 100 ms when
 * idle, which bounds how late Stop is seen. The receiver answers each RTS as its current mode
 * says, the sender takes queued messages one at a time, and both hand each finished transfer to
 * Record, which keeps the last 64 for transfers() and then calls the notify callback.
 */
#include "tools/simulator/tp_peers.h"

#include <algorithm>
#include <chrono>

namespace zrccc::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleWaitMs = 100;      // how soon Stop is seen between transfers
constexpr int kHoldIntervalMs = 500;  // well inside the host's 1250 ms wait for an answer
constexpr int kPacketWaitMs = 1000;   // the host sends packets at once after a CTS
constexpr int kAnswerWaitMs = 1500;   // the host answers an RTS at once
constexpr std::size_t kKeptTransfers = 64;
// 255 packets of 7 bytes each, the most a one-byte packet count can announce.
constexpr std::size_t kMaxTpMessage = 255 * 7;

}  // namespace

const char* TpOutcomeText(TpOutcome outcome) {
  switch (outcome) {
    case TpOutcome::kComplete:
      return "complete";
    case TpOutcome::kAbortedByNode:
      return "aborted by the node";
    case TpOutcome::kAbortedByHost:
      return "aborted by the host";
    case TpOutcome::kNoAnswer:
      return "no answer";
    case TpOutcome::kIgnored:
      return "ignored";
  }
  return "?";
}

// peer_ is declared before node_, so it is built first and already exists when node_ is given it.
TpPeerBase::TpPeerBase(std::uint8_t address, std::uint8_t host_address,
                       std::function<void()> notify)
    : node_(peer_, address, host_address),
      host_address_(host_address),
      notify_(std::move(notify)) {}

TpPeerBase::~TpPeerBase() {
  Stop();
}

void TpPeerBase::Start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
}

void TpPeerBase::Stop() {
  {
    // Set under the mutex that Pause waits with, so a Pause between checking the flag and starting
    // to wait cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TpPeerBase::Run() {
  while (!stopping()) Step();
}

void TpPeerBase::Pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void TpPeerBase::Record(TpTransfer transfer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transfers_.push_back(std::move(transfer));
    if (transfers_.size() > kKeptTransfers) transfers_.pop_front();
  }
  if (notify_) notify_();
}

std::vector<TpTransfer> TpPeerBase::transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {transfers_.begin(), transfers_.end()};
}

void TpReceiverPeer::SetMode(Mode mode, int hold_ms) {
  std::lock_guard<std::mutex> lock(mode_mutex_);
  mode_ = mode;
  hold_ms_ = std::max(hold_ms, 0);
}

void TpReceiverPeer::Step() {
  // The 100 ms wait bounds how long Stop waits while no RTS comes.
  std::optional<TpRts> rts = node_.ExpectRts(kIdleWaitMs);
  if (rts) Record(Take(*rts));
}

TpTransfer TpReceiverPeer::Take(const TpRts& rts) {
  // Mode and hold are copied once, so a SetMode during a transfer applies from the next RTS.
  Mode mode;
  int hold_ms;
  {
    std::lock_guard<std::mutex> lock(mode_mutex_);
    mode = mode_;
    hold_ms = hold_ms_;
  }
  TpTransfer t;
  t.peer = rts.from;
  t.message.assign(rts.size, 0xFF);
  switch (mode) {
    case Mode::kSilent:
      t.outcome = TpOutcome::kIgnored;
      return t;
    case Mode::kAbort:
      node_.SendAbort(rts.pgn);
      t.outcome = TpOutcome::kAbortedByNode;
      return t;
    case Mode::kHold: {
      // A CTS for 0 packets goes out at once and then at most every 500 ms until the hold ends:
      // with 1200 ms they go at 0, 500 and 1000 ms, the last pause being 200 ms. The transfer then
      // goes on as in kNormal.
      const auto until = Clock::now() + std::chrono::milliseconds(hold_ms);
      while (!stopping() && Clock::now() < until) {
        node_.SendCts(0, 1, rts.pgn);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        Pause(static_cast<int>(std::clamp<long long>(left, 0, kHoldIntervalMs)));
      }
      break;
    }
    case Mode::kNormal:
      break;
  }
  node_.SendCts(rts.packets, 1, rts.pgn);
  for (int k = 0; k < rts.packets; ++k) {
    std::optional<CanFrame> f = node_.NextFrame(kPacketWaitMs);
    if (!f) {
      t.outcome = TpOutcome::kNoAnswer;
      return t;
    }
    if (f->id.pf == TpNode::kPfCm) {
      // A control frame in place of a packet ends the transfer without an EOMA: an abort is the
      // host's, anything else counts as no answer.
      t.outcome = f->data[0] == TpNode::kAbort ? TpOutcome::kAbortedByHost : TpOutcome::kNoAnswer;
      return t;
    }
    const std::uint8_t seq = f->data[0];
    // Sequence 0 fills nothing but still counts as one of the packets awaited.
    if (seq == 0) continue;
    for (std::size_t i = 0; i < 7; ++i) {
      // Packet n carries bytes 7(n-1) to 7(n-1)+6, so packet 3 fills 14 to 20; bytes past the
      // announced size are dropped.
      const std::size_t at = 7u * (seq - 1u) + i;
      if (at < t.message.size()) t.message[at] = f->data[1 + i];
    }
  }
  node_.SendEoma(rts.size, rts.packets, rts.pgn);
  t.outcome = TpOutcome::kComplete;
  return t;
}

void TpSenderPeer::Send(std::vector<std::uint8_t> message) {
  // Longer messages are cut to 1785 bytes rather than refused.
  if (message.size() > kMaxTpMessage) message.resize(kMaxTpMessage);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(message));
  }
  queued_.notify_all();
}

void TpSenderPeer::Step() {
  std::vector<std::uint8_t> message;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    queued_.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
                     [this] { return !queue_.empty(); });
    if (queue_.empty()) return;
    message = std::move(queue_.front());
    queue_.pop_front();
  }
  // A late answer to an earlier transfer must not be taken for an answer to this one.
  while (!node_.Quiet(0)) {
  }
  TpTransfer t;
  t.peer = host_address_;
  t.message = message;
  const TpPgn pgn{};  // Proprietary A
  if (!abort_after_first_.load()) {
    const TpNode::SendResult r = node_.SendMessage(message, pgn, kAnswerWaitMs);
    // Neither flag set means the RTS could not be sent or no control frame came within 1500 ms.
    t.outcome = r.eoma      ? TpOutcome::kComplete
                : r.aborted ? TpOutcome::kAbortedByHost
                            : TpOutcome::kNoAnswer;
  } else {
    node_.SendRts(static_cast<std::uint16_t>(message.size()), TpNode::PacketsFor(message.size()),
                  pgn);
    std::optional<CanFrame> answer = node_.NextControl(kAnswerWaitMs);
    if (!answer) {
      t.outcome = TpOutcome::kNoAnswer;
    } else if (answer->data[0] == TpNode::kAbort) {
      t.outcome = TpOutcome::kAbortedByHost;
    } else {
      // Only one packet is sent, numbered as the CTS's next packet; any other answer, such as a
      // CTS for 0 packets, gets none.
      if (answer->data[0] == TpNode::kCts && answer->data[1] > 0) {
        node_.SendPacket(answer->data[2], message);
      }
      // The node aborts after any answer that is not an abort, whether or not a packet went out.
      node_.SendAbort(pgn);
      t.outcome = TpOutcome::kAbortedByNode;
    }
  }
  Record(std::move(t));
}

}  // namespace zrccc::tools
