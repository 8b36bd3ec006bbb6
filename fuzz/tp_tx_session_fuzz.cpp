// The sending side of transfers, fed messages, control frames, time-outs and queue results
// decoded from the input, the way the transmit thread drives it (claim, control queue with
// a deadline it keeps, writes with their results). Two copies of the session run in
// lockstep; the bytes of every buffer past what its queue delivered differ between them,
// so any difference in what they do shows a read past the delivered bytes. Checked on every
// step: the frames and reports the session asks to write stay within their records and say
// what the protocol says; answers that are not this transfer's are discarded without
// touching the wait; nothing is claimed for 0xFF. Once the input is spent every transfer
// must end within a bounded number of steps, and the sessions must then carry a plain
// transfer as if nothing had happened before.
//
// Input, one message after another:
//   message  pf, ps (destination), sa, bits (0: data page, 1: reserved), length u16,
//            bytes delivered u16 (at most 528); data byte i is 7i + 3
//   then, whenever the session asks:
//   write/report result  < F0 written; F0-F7 four time-outs (258); F8-FB queue closed (0);
//                        FC-FF a failed wait with that error
//   control read         kind < 08: the wait runs out; 08-0F: the read fails (8, 128 or a
//                        failed wait); else a frame: flags, elapsed (x 8 ms), data 0-4, then
//                        by flag bit 0 pf (else EC), 1 sa (else the destination), 2 three PGN
//                        bytes (else the message's), 3 bytes delivered (else all of it),
//                        4 length (else 8)
// The input running out means: reads time out, writes succeed.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/tp_fuzz.h"
#include "transport/tp_frames.h"
#include "transport/tp_tx_session.h"
#include "transport/tp_wait.h"

namespace {

using zrccc::CanRecord;
using zrccc::QueueFailure;
using zrccc::TpTxSession;
using zrccc::fuzz::FuzzInput;
using zrccc::fuzz::SameAction;
using zrccc::fuzz::WriteResult;
using Action = TpTxSession::Action;
using Step = TpTxSession::Step;

constexpr std::size_t kMaxTransfers = 16;
// After the input is spent: the rest of a CTS for 255 packets, the abort, the report, the
// release, and the read that runs out.
constexpr int kDrainSteps = 300;
constexpr int kMaxSteps = 100000;

/// What the harness knows of the message it loaded, read back the way a queue hands it
/// over: header bytes that were not delivered count as 0.
struct Message {
  std::uint32_t size = 0;
  std::uint32_t available = 0;
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  std::uint8_t pgn[3] = {};
  std::uint8_t data[2] = {};  // the first two data bytes as the report must show them
};

/// What the next action must be, from the last thing the harness did.
enum class Expect : std::uint8_t {
  kNewWait,       // a frame went out or a hold came: a read that starts a new wait
  kSameWait,      // a discarded frame: a read that goes on with the wait
  kAbort,         // unexpected data from the destination: the Connection Abort, reason 4
  kTimeoutAbort,  // the wait ran out: the Connection Abort, reason 2
  kPacket,        // a CTS for packets: the next packet of the burst
  kRelease,       // the destination's EOMA
  kPeerReport,    // the destination's abort: the report, reason 1
  kWhatever,      // no expectation
};

class Harness {
 public:
  struct Outcome {
    Step last = Step::kIdle;
    int frames = 0;
    int reports = 0;
  };

  /// One message from `in`, to its end (kRelease, kIdle or kEndThread).
  Outcome RunTransfer(FuzzInput& in) {
    LoadMessage(in);
    Outcome out;
    Action a = Both([&](TpTxSession& s) { return s.Begin(delivered_); });
    bool claimed = false;
    bool rts_due = false;
    int drained = 0;
    Expect expect = Expect::kWhatever;
    for (int step = 0;; ++step) {
      ZRCCC_FUZZ_CHECK(step < kMaxSteps);
      if (in.empty()) ZRCCC_FUZZ_CHECK(++drained <= kDrainSteps);
      CheckExpected(expect, a);
      expect = Expect::kWhatever;
      switch (a.step) {
        case Step::kClaim:
          ZRCCC_FUZZ_CHECK(!claimed && message_.destination != zrccc::kGlobalAddress);
          claimed = true;
          rts_due = true;
          a = Both([](TpTxSession& s) { return s.OnClaimed(); });
          ZRCCC_FUZZ_CHECK(s_[0].claimed());
          break;
        case Step::kWriteFrame: {
          ZRCCC_FUZZ_CHECK(claimed);
          ZRCCC_FUZZ_CHECK(a.flush_control == rts_due);
          CheckFrame(s_[0].outgoing(), rts_due);
          rts_due = false;
          ++out.frames;
          // The report is built in the frame's record: look at the frame first.
          const bool packet = s_[0].outgoing().header.pf == zrccc::kPfTpData;
          const bool abort = !packet && s_[0].outgoing().data[0] == zrccc::kTpCmAbort;
          if (packet) {
            ZRCCC_FUZZ_CHECK(burst_left_ > 0);
            --burst_left_;
          }
          const QueueFailure r = WriteResult(in);
          a = Both([&](TpTxSession& s) { return s.OnFrameWritten(r); });
          if (!r.failed && !abort) {
            expect = packet && burst_left_ > 0 ? Expect::kPacket : Expect::kNewWait;
          }
          break;
        }
        case Step::kReadControl:
          ZRCCC_FUZZ_CHECK(claimed);
          ZRCCC_FUZZ_CHECK(a.timeout_ms == zrccc::kTpFirstAnswerTimeoutMs);
          if (!a.continues_wait) wait_.Start(now_, a.timeout_ms);
          expect = FeedControl(in, a);
          break;
        case Step::kPostReport: {
          CheckReport(s_[0].report(), s_[0].reason(), claimed);
          ++out.reports;
          const QueueFailure r = WriteResult(in);
          a = Both([&](TpTxSession& s) { return s.OnReportWritten(r); });
          break;
        }
        case Step::kRelease:
          ZRCCC_FUZZ_CHECK(claimed && !s_[0].claimed());
          out.last = a.step;
          return out;
        case Step::kIdle:
          ZRCCC_FUZZ_CHECK(!claimed && message_.destination == zrccc::kGlobalAddress);
          ZRCCC_FUZZ_CHECK(out.frames == 0 && out.reports == 1);
          out.last = a.step;
          return out;
        case Step::kEndThread: {
          ZRCCC_FUZZ_CHECK(a.error == zrccc::kErrQueueRead || a.error == zrccc::kErrQueueWrite);
          // The thread frees the session byte by what claimed() says.
          ZRCCC_FUZZ_CHECK(s_[0].claimed() == claimed);
          const std::uint32_t code = zrccc::FailureCode(zrccc::kThreadTpTx, a.error, a.detail);
          const CanRecord& f0 = s_[0].PrepareFinalStatus(code, a.error);
          const CanRecord& f1 = s_[1].PrepareFinalStatus(code, a.error);
          ZRCCC_FUZZ_CHECK(f0.header.code.get() == code);
          ZRCCC_FUZZ_CHECK(f0.wire_size() <= sizeof(CanRecord));
          ZRCCC_FUZZ_CHECK(f0.wire_size() == f1.wire_size());
          ZRCCC_FUZZ_CHECK(std::memcmp(f0.bytes(), f1.bytes(), f0.wire_size()) == 0);
          out.last = a.step;
          return out;
        }
      }
    }
  }

 private:
  /// Runs one call on both copies; they must answer alike and leave alike outputs.
  template <typename F>
  Action Both(F call) {
    const Action a0 = call(s_[0]);
    const Action a1 = call(s_[1]);
    ZRCCC_FUZZ_CHECK(SameAction(a0, a1));
    if (a0.step == Step::kWriteFrame) {
      ZRCCC_FUZZ_CHECK(std::memcmp(s_[0].outgoing().bytes(), s_[1].outgoing().bytes(),
                                   zrccc::kTpFrameWireSize) == 0);
    }
    if (a0.step == Step::kPostReport) {
      ZRCCC_FUZZ_CHECK(s_[0].report().wire_size() == s_[1].report().wire_size());
      ZRCCC_FUZZ_CHECK(s_[0].report().wire_size() <= sizeof(CanRecord));
      ZRCCC_FUZZ_CHECK(std::memcmp(s_[0].report().bytes(), s_[1].report().bytes(),
                                   s_[0].report().wire_size()) == 0);
    }
    ZRCCC_FUZZ_CHECK(s_[0].reason() == s_[1].reason());
    ZRCCC_FUZZ_CHECK(s_[0].claimed() == s_[1].claimed());
    return a0;
  }

  void LoadMessage(FuzzInput& in) {
    zrccc::LongCanRecord full{};
    full.header.pf = in.Byte();
    full.header.ps = in.Byte();
    full.header.sa = in.Byte();
    const std::uint8_t bits = in.Byte();
    full.header.data_page = bits & 1u;
    full.header.reserved = (bits >> 1) & 1u;
    full.header.length.set(in.U16());
    delivered_ = std::min<std::uint32_t>(in.U16(), sizeof full);
    for (std::size_t i = 0; i < zrccc::kMaxLongRecordData; ++i) {
      full.data[i] = static_cast<std::uint8_t>(7 * i + 3);
    }
    for (int c = 0; c < 2; ++c) {
      std::uint8_t* b = s_[c].message().bytes();
      for (std::size_t i = 0; i < sizeof full; ++i) {
        b[i] = i < delivered_ ? full.bytes()[i] : zrccc::fuzz::Garbage(c, i);
      }
    }
    zrccc::LongCanRecord seen{};
    std::memcpy(seen.bytes(), full.bytes(), std::min<std::size_t>(delivered_, sizeof seen));
    const zrccc::CanRecordHeader& h = seen.header;
    message_.size = h.length.get();
    message_.available = std::min<std::uint32_t>(
        {message_.size,
         delivered_ > zrccc::kCanRecordHeaderSize
             ? delivered_ - static_cast<std::uint32_t>(zrccc::kCanRecordHeaderSize)
             : 0,
         static_cast<std::uint32_t>(zrccc::kMaxLongRecordData)});
    message_.destination = h.ps;
    message_.source = h.sa;
    message_.pgn[0] = static_cast<std::uint8_t>((h.data_page & 1u) | ((h.reserved & 1u) << 1));
    message_.pgn[1] = h.pf;
    message_.pgn[2] = h.pf >= zrccc::kPfFirstPdu2 ? h.ps : 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
      message_.data[i] = i < message_.available ? seen.data[i] : 0;
    }
    burst_left_ = 0;
  }

  void CheckExpected(Expect expect, const Action& a) {
    switch (expect) {
      case Expect::kNewWait:
        ZRCCC_FUZZ_CHECK(a.step == Step::kReadControl && !a.continues_wait);
        break;
      case Expect::kSameWait:
        ZRCCC_FUZZ_CHECK(a.step == Step::kReadControl && a.continues_wait);
        break;
      case Expect::kAbort:
        ZRCCC_FUZZ_CHECK(a.step == Step::kWriteFrame);
        ZRCCC_FUZZ_CHECK(s_[0].outgoing().header.pf == zrccc::kPfTpConnection &&
                         s_[0].outgoing().data[0] == zrccc::kTpCmAbort);
        ZRCCC_FUZZ_CHECK(s_[0].reason() == zrccc::kAbortUnexpectedData);
        break;
      case Expect::kTimeoutAbort:
        ZRCCC_FUZZ_CHECK(a.step == Step::kWriteFrame);
        ZRCCC_FUZZ_CHECK(s_[0].outgoing().header.pf == zrccc::kPfTpConnection &&
                         s_[0].outgoing().data[0] == zrccc::kTpCmAbort);
        ZRCCC_FUZZ_CHECK(s_[0].reason() == zrccc::kAbortTimeout);
        break;
      case Expect::kPacket:
        ZRCCC_FUZZ_CHECK(a.step == Step::kWriteFrame &&
                         s_[0].outgoing().header.pf == zrccc::kPfTpData);
        break;
      case Expect::kRelease:
        ZRCCC_FUZZ_CHECK(a.step == Step::kRelease);
        break;
      case Expect::kPeerReport:
        ZRCCC_FUZZ_CHECK(a.step == Step::kPostReport && s_[0].reason() == zrccc::kAbortByPeer);
        break;
      case Expect::kWhatever:
        break;
    }
  }

  void CheckFrame(const CanRecord& f, bool rts) {
    ZRCCC_FUZZ_CHECK(f.header.length.get() == zrccc::kTpFrameLength);
    ZRCCC_FUZZ_CHECK(f.header.priority == zrccc::kDefaultPriority);
    ZRCCC_FUZZ_CHECK(f.header.ps == message_.destination && f.header.sa == message_.source);
    if (f.header.pf == zrccc::kPfTpData) {
      // Packet k of a CTS from packet p carries the message from byte 7 (p - 1) + 7k on.
      ZRCCC_FUZZ_CHECK(!rts);
      ZRCCC_FUZZ_CHECK(f.data[0] == burst_sequence_);
      for (std::uint32_t i = 1; i <= zrccc::kTpPacketPayload; ++i, ++burst_offset_) {
        const std::uint8_t want =
            burst_offset_ < message_.size && burst_offset_ < message_.available
                ? static_cast<std::uint8_t>(7 * burst_offset_ + 3)
                : zrccc::kTpFill;
        ZRCCC_FUZZ_CHECK(f.data[i] == want);
      }
      ++burst_sequence_;
      return;
    }
    ZRCCC_FUZZ_CHECK(f.header.pf == zrccc::kPfTpConnection);
    ZRCCC_FUZZ_CHECK(std::equal(message_.pgn, message_.pgn + 3, f.data + zrccc::kTpPgnOffset));
    if (rts) {
      ZRCCC_FUZZ_CHECK(f.data[0] == zrccc::kTpCmRts);
      ZRCCC_FUZZ_CHECK(f.data[1] == static_cast<std::uint8_t>(message_.size >> 8));
      ZRCCC_FUZZ_CHECK(f.data[2] == static_cast<std::uint8_t>(message_.size));
      ZRCCC_FUZZ_CHECK(f.data[3] == zrccc::TpPacketCount(message_.size));
      ZRCCC_FUZZ_CHECK(f.data[4] == zrccc::kTpNoPacketLimit);
      return;
    }
    // After the RTS the session sends no control frame but the Connection Abort.
    for (std::size_t i = 0; i < 5; ++i) ZRCCC_FUZZ_CHECK(f.data[i] == zrccc::kTpFill);
  }

  void CheckReport(const CanRecord& r, zrccc::AbortReason reason, bool claimed) {
    ZRCCC_FUZZ_CHECK(reason == zrccc::kAbortByPeer || reason == zrccc::kAbortTimeout ||
                     reason == zrccc::kAbortUnexpectedData);
    ZRCCC_FUZZ_CHECK(r.header.code.get() == zrccc::MakeCode(zrccc::kKindSelfTerminated,
                                                            zrccc::kThreadTpTx,
                                                            zrccc::kErrTpTransmit, reason));
    ZRCCC_FUZZ_CHECK(r.header.ps == message_.destination);
    const std::uint32_t length = r.header.length.get();
    ZRCCC_FUZZ_CHECK(length >= 2 && length <= zrccc::kMaxRecordData);
    ZRCCC_FUZZ_CHECK(r.data[0] == message_.data[0] && r.data[1] == message_.data[1]);
    if (reason == zrccc::kAbortTimeout || !claimed) ZRCCC_FUZZ_CHECK(length == 2);
    if (!claimed) ZRCCC_FUZZ_CHECK(reason == zrccc::kAbortUnexpectedData);
    if (claimed && reason != zrccc::kAbortTimeout) {
      // The frame that ended the transfer, as far as it was delivered and fits the report.
      const std::uint32_t shown = std::min<std::uint32_t>(last_length_, zrccc::kMaxRecordData - 2);
      ZRCCC_FUZZ_CHECK(length == 2 + shown);
      ZRCCC_FUZZ_CHECK(std::memcmp(r.data + 2, last_control_.data, shown) == 0);
    }
  }

  /// Answers the control read from the input and sets `a` to the session's next action;
  /// returns what that action must be.
  Expect FeedControl(FuzzInput& in, Action& a) {
    const std::uint8_t kind = in.Byte();  // 0 once the input is spent: the wait runs out
    if (kind < 0x08) {
      zrccc::fuzz::RunOut(wait_, now_);
      a = Feed(zrccc::kQueueTimeout, 0, nullptr, 0);
      return Expect::kTimeoutAbort;
    }
    if (kind < 0x10) {
      static constexpr std::uint32_t kFailures[] = {zrccc::kQueueTooLarge, zrccc::kQueueClosed,
                                                    zrccc::kQueueWaitFailed};
      a = Feed(kFailures[kind % 3], kind, nullptr, 0);
      return Expect::kWhatever;
    }
    const std::uint8_t flags = in.Byte();
    const std::uint32_t elapsed = std::uint32_t{in.Byte()} * 8;
    CanRecord f{};
    f.header.priority = zrccc::kDefaultPriority;
    f.header.ps = message_.source;
    for (std::size_t i = 0; i < 5; ++i) f.data[i] = in.Byte();
    for (std::size_t i = 8; i < zrccc::kMaxRecordData; ++i)
      f.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    f.header.pf = (flags & 0x01) ? in.Byte() : zrccc::kPfTpConnection;
    f.header.sa = (flags & 0x02) ? in.Byte() : message_.destination;
    for (std::size_t i = 0; i < 3; ++i) {
      f.data[zrccc::kTpPgnOffset + i] = (flags & 0x04) ? in.Byte() : message_.pgn[i];
    }
    const std::uint8_t cut = (flags & 0x08) ? in.Byte() : 0;
    const std::uint16_t length = (flags & 0x10) ? in.Byte() : zrccc::kTpFrameLength;
    f.header.length.set(length);
    std::uint32_t delivered = static_cast<std::uint32_t>(
        zrccc::kCanRecordHeaderSize + std::min<std::size_t>(length, zrccc::kMaxRecordData));
    if (flags & 0x08) delivered = cut % (sizeof(CanRecord) + 1);
    if (!zrccc::fuzz::ArrivesInTime(wait_, now_, elapsed)) {
      // The frame comes too late: the read runs out first.
      a = Feed(zrccc::kQueueTimeout, 0, nullptr, 0);
      return Expect::kTimeoutAbort;
    }
    const Expect expect = Classify(f, delivered);
    a = Feed(zrccc::kQueueOk, 0, &f, delivered);
    return expect;
  }

  /// What the rules say of a frame read from the control queue.
  Expect Classify(const CanRecord& f, std::uint32_t delivered) {
    const std::uint32_t got =
        delivered > zrccc::kCanRecordHeaderSize
            ? delivered - static_cast<std::uint32_t>(zrccc::kCanRecordHeaderSize)
            : 0;
    const std::uint32_t length = std::min<std::uint32_t>(
        {f.header.length.get(), got, static_cast<std::uint32_t>(zrccc::kMaxRecordData)});
    if (delivered < zrccc::kCanRecordHeaderSize || f.header.pf != zrccc::kPfTpConnection ||
        f.header.sa != message_.destination) {
      return Expect::kSameWait;
    }
    const std::uint8_t control = f.data[0];
    const bool answer =
        control == zrccc::kTpCmCts || control == zrccc::kTpCmEoma || control == zrccc::kTpCmAbort;
    if (length >= zrccc::kTpFrameLength && answer &&
        !std::equal(message_.pgn, message_.pgn + 3, f.data + zrccc::kTpPgnOffset)) {
      return Expect::kSameWait;
    }
    last_control_ = f;
    last_length_ = length;
    if (length < zrccc::kTpFrameLength || !answer) return Expect::kAbort;
    if (control == zrccc::kTpCmEoma) return Expect::kRelease;
    if (control == zrccc::kTpCmAbort) return Expect::kPeerReport;
    if (f.data[1] == 0) return Expect::kNewWait;  // a hold, whatever its next packet
    if (f.data[2] == 0) return Expect::kAbort;
    burst_left_ = f.data[1];
    burst_sequence_ = f.data[2];
    burst_offset_ = zrccc::kTpPacketPayload * (std::uint32_t{f.data[2]} - 1);
    return Expect::kPacket;
  }

  Action Feed(std::uint32_t status, std::uint32_t error, const CanRecord* f,
              std::uint32_t delivered) {
    for (int c = 0; c < 2; ++c) {
      std::uint8_t* b = s_[c].incoming().bytes();
      for (std::size_t i = 0; i < sizeof(CanRecord); ++i) {
        b[i] = f != nullptr && i < delivered ? f->bytes()[i] : zrccc::fuzz::Garbage(c, i);
      }
    }
    return Both([&](TpTxSession& s) { return s.OnControlRead(status, error, delivered); });
  }

  TpTxSession s_[2];
  Message message_;
  std::uint32_t delivered_ = 0;
  zrccc::MonotonicTime now_{};
  // The threads' own rule for how long a read inside a transfer may still wait.
  zrccc::AnswerWait wait_;
  std::uint32_t burst_left_ = 0;
  std::uint8_t burst_sequence_ = 0;
  std::uint32_t burst_offset_ = 0;
  CanRecord last_control_{};
  std::uint32_t last_length_ = 0;
};

// A 9-byte message to 0x80 with every answer as it should be: RTS, CTS for both packets,
// EOMA. The sessions must carry it whatever came before.
constexpr std::uint8_t kPlainTransfer[] = {
    0xEF, 0x80, 0x1C, 0x00, 0x09, 0x00, 0x19, 0x00,  // message: 9 bytes, all delivered
    0x00,                                            // the RTS is written
    0x10, 0x00, 0x00, 0x11, 0x02, 0x01, 0xFF, 0xFF,  // CTS 2 packets from packet 1
    0x00, 0x00,                                      // both packets are written
    0x10, 0x00, 0x00, 0x13, 0x00, 0x09, 0x02, 0xFF,  // EOMA
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Harness harness;
  for (std::size_t t = 0; t < kMaxTransfers && !in.empty(); ++t) {
    if (harness.RunTransfer(in).last == Step::kEndThread) return 0;  // the thread is gone
  }
  FuzzInput plain(kPlainTransfer, sizeof kPlainTransfer);
  const Harness::Outcome o = harness.RunTransfer(plain);
  ZRCCC_FUZZ_CHECK(o.last == Step::kRelease && o.frames == 3 && o.reports == 0);
  return 0;
}
