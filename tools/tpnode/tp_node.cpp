/*
 * Drives one transport-protocol node over a ConverterPeer: the Send functions build
 * connection-management and data frames, and the receiving functions filter what arrives in
 * layers. NextFrame keeps only TP frames addressed to this node and sets the rest aside in
 * strays_, NextControl also sets data packets aside, and ExpectRts also sets aside control frames
 * that are not a full RTS. Receive and SendMessage build whole transfers on these, recording in
 * their results the frames they saw.
 */
#include "tools/tpnode/tp_node.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zrccc::tools {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  // Rounds up, so a deadline 0.3 ms away still gives a 1 ms wait rather than a poll; a passed
  // deadline gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Sizes go most significant byte first: 300 is sent as 0x01, 0x2C.
std::uint8_t Hi(std::uint16_t v) {
  return static_cast<std::uint8_t>(v >> 8);
}
std::uint8_t Lo(std::uint16_t v) {
  return static_cast<std::uint8_t>(v);
}

}  // namespace

bool TpNode::SendCm(std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                    std::uint8_t b4, TpPgn pgn) {
  // Each control frame has the command in byte 0, four command bytes, then the PGN's page, PF and
  // PS in bytes 5 to 7.
  return peer_.SendFrame(CanFrame::Make(kPfCm, library_, address_,
                                        {control, b1, b2, b3, b4, pgn.page, pgn.pf, pgn.ps}));
}

bool TpNode::SendRts(std::uint16_t size, std::uint8_t packets, TpPgn pgn, std::uint8_t limit) {
  return SendCm(kRts, Hi(size), Lo(size), packets, limit, pgn);
}
bool TpNode::SendCts(std::uint8_t packets, std::uint8_t next, TpPgn pgn) {
  return SendCm(kCts, packets, next, 0xFF, 0xFF, pgn);
}
bool TpNode::SendEoma(std::uint16_t size, std::uint8_t packets, TpPgn pgn) {
  return SendCm(kEoma, Hi(size), Lo(size), packets, 0xFF, pgn);
}
bool TpNode::SendBam(std::uint16_t size, std::uint8_t packets, TpPgn pgn) {
  return SendCm(kBam, Hi(size), Lo(size), packets, 0xFF, pgn);
}
bool TpNode::SendAbort(TpPgn pgn) {
  return SendCm(kAbort, 0xFF, 0xFF, 0xFF, 0xFF, pgn);
}

bool TpNode::SendControl(const TpBytes& eight) {
  CanFrame f = CanFrame::Make(kPfCm, library_, address_, {});
  // At most 8 bytes are sent; more are cut off and fewer give a shorter frame.
  f.length = static_cast<std::uint8_t>(std::min<std::size_t>(eight.size(), 8));
  std::copy_n(eight.begin(), f.length, f.data.begin());
  return peer_.SendFrame(f);
}

bool TpNode::SendPacket(std::uint8_t seq, const TpBytes& message) {
  CanFrame f = CanFrame::Make(kPfDt, library_, address_, {});
  f.length = 8;
  f.data[0] = seq;
  // Sequence 0 starts past the end, so it carries only 0xFF. For a 10-byte message, sequence 2
  // carries bytes 7 to 9 and four 0xFF.
  const std::size_t start = seq == 0 ? message.size() : 7u * (seq - 1u);
  for (std::size_t i = 0; i < 7; ++i) {
    f.data[1 + i] = start + i < message.size() ? message[start + i] : 0xFF;
  }
  return peer_.SendFrame(f);
}

std::optional<CanFrame> TpNode::NextFrame(int timeout_ms) {
  // One deadline covers every read, so frames set aside do not lengthen the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::optional<WireFrame> w = peer_.ReceiveFrame(MsLeft(deadline));
    if (!w) return std::nullopt;
    if (w->frame.id.ps == address_ && (w->frame.id.pf == kPfCm || w->frame.id.pf == kPfDt)) {
      return w->frame;
    }
    strays_.push_back(w->frame);
  }
}

std::optional<CanFrame> TpNode::NextControl(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::optional<CanFrame> f = NextFrame(MsLeft(deadline));
    if (!f) return std::nullopt;
    if (f->id.pf == kPfCm) return f;
    skipped_packets_.push_back(*f);
  }
}

std::optional<TpRts> TpNode::ExpectRts(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::optional<CanFrame> f = NextControl(MsLeft(deadline));
    if (!f) return std::nullopt;
    // A control frame shorter than 8 bytes or with another command is set aside, and the wait goes
    // on until the same deadline.
    if (f->length < 8 || f->data[0] != kRts) {
      strays_.push_back(*f);
      continue;
    }
    TpRts rts;
    rts.from = f->id.sa;
    rts.size = static_cast<std::uint16_t>(f->data[1] << 8 | f->data[2]);
    rts.packets = f->data[3];
    rts.limit = f->data[4];
    rts.pgn = {f->data[5], f->data[6], f->data[7]};
    rts.frame = *f;
    return rts;
  }
}

bool TpNode::Quiet(int quiet_ms) {
  // A TP frame for this node that arrives within the wait is taken and dropped, so this returns
  // false.
  return !NextFrame(quiet_ms).has_value();
}

bool TpNode::ReceiveResult::complete() const {
  // An RTS for 0 bytes leaves nothing to fill, so it counts as complete.
  return rts && std::all_of(filled.begin(), filled.end(), [](bool b) { return b; });
}

TpNode::ReceiveResult TpNode::Receive(const ReceivePlan& plan, int timeout_ms) {
  ReceiveResult r;
  r.rts = ExpectRts(timeout_ms);
  if (!r.rts) return r;
  const TpRts& rts = *r.rts;
  r.message.assign(rts.size, 0xFF);
  r.filled.assign(rts.size, false);

  std::vector<CtsStep> steps = plan.steps;
  if (steps.empty()) steps.push_back({rts.packets, 1});
  for (const CtsStep& step : steps) {
    if (step.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
    if (!SendCts(step.packets, step.next, rts.pgn)) return r;
    for (int k = 0; k < step.packets; ++k) {
      // Each packet gets the full timeout, so one step can take its packet count times timeout_ms.
      std::optional<CanFrame> f = NextFrame(timeout_ms);
      // A timeout or a control frame ends the transfer without the plan's finish frame.
      if (!f) return r;
      if (f->id.pf == kPfCm) {  // the library gave up (or answered something else)
        r.controls.push_back(*f);
        return r;
      }
      r.packets.push_back(*f);
      const std::uint8_t seq = f->data[0];
      if (seq == 0) continue;
      for (std::size_t i = 0; i < 7; ++i) {
        const std::size_t at = 7u * (seq - 1u) + i;
        if (at < r.message.size()) {
          r.message[at] = f->data[1 + i];
          r.filled[at] = true;
        }
      }
    }
  }
  switch (plan.finish) {
    case Finish::kEoma:
      SendEoma(rts.size, rts.packets, rts.pgn);
      break;
    case Finish::kAbort:
      SendAbort(rts.pgn);
      break;
    case Finish::kSilent:
      break;
  }
  return r;
}

TpNode::SendResult TpNode::SendMessage(const TpBytes& message, TpPgn pgn, int timeout_ms) {
  SendResult r;
  if (!SendRts(static_cast<std::uint16_t>(message.size()), PacketsFor(message.size()), pgn)) {
    return r;
  }
  for (;;) {
    // Each control frame gets its own timeout_ms; the transfer as a whole has no limit.
    std::optional<CanFrame> f = NextControl(timeout_ms);
    if (!f) return r;
    r.controls.push_back(*f);
    switch (f->data[0]) {
      case kCts:
        // Sends the packets the CTS names from data[2] on; a later CTS for the same numbers
        // resends them, and a CTS for 0 packets sends none and keeps waiting.
        for (int k = 0; k < f->data[1]; ++k) {
          SendPacket(static_cast<std::uint8_t>(f->data[2] + k), message);
        }
        break;
      case kEoma:
        r.eoma = true;
        return r;
      case kAbort:
        r.aborted = true;
        return r;
      // Other commands stay in controls and are otherwise ignored.
      default:
        break;
    }
  }
}

}  // namespace zrccc::tools
