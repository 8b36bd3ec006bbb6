// The receiving side of transfers, fed frames, time-outs, queue results and the transmit
// thread's claims decoded from the input, the way the receive thread drives it (idle reads,
// reads against a deadline it keeps, the claim under the lock, writes with their results).
// Two copies of the session run in lockstep, each with its own session bytes; the bytes of
// every frame buffer past what the queue delivered differ between them, so any difference
// in what they do shows a read past the delivered bytes. Checked on every step: frames,
// messages and reports stay within their records; no frame goes to 0xFE or 0xFF and no
// session byte ever holds either as a claim; the claim is made only when both bytes are
// free; ignored frames (an RTS or BAM from 0xFE or 0xFF, another node's packet inside a
// transfer) leave the wait running. Once the input is spent the session must be
// idle again within a few steps, and then carry a plain transfer as if nothing had happened.
//
// Input, as the session asks:
//   frame read  kind < 08: nothing comes (the wait runs out); 08-0F: the read fails (8, 128
//               or a failed wait); 10-17: the transmit thread claims 0x26 or frees its byte
//               where it may, then another kind for the same read; else a frame: flags,
//               elapsed (x 8 ms), data 0-7, then by flags bits 0-1 pf (0 EB, 1 and 2 EC,
//               3 from the input), bit 2 sa (else 0x80), bit 3 bytes delivered (else all
//               of it), bit 4 length (else 8). The frame is addressed to 0x1C.
//   write, delivery, report  < F0 written; F0-F7 four time-outs (258); F8-FB queue closed
//               (0); FC-FF a failed wait with that error
// While idle the input running out ends the run; inside a transfer reads then time out and
// writes succeed.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/tp_fuzz.h"
#include "transport/tp_frames.h"
#include "transport/tp_rx_session.h"
#include "transport/tp_wait.h"

namespace {

using zrccc::CanRecord;
using zrccc::QueueFailure;
using zrccc::SessionBytes;
using zrccc::TpRxSession;
using zrccc::fuzz::FuzzInput;
using zrccc::fuzz::SameAction;
using zrccc::fuzz::WriteResult;
using Action = TpRxSession::Action;
using Step = TpRxSession::Step;

constexpr std::uint8_t kSelf = 0x1C;
constexpr std::uint8_t kPeer = 0x80;
constexpr std::uint8_t kOtherTransfer = 0x26;  // the transmit thread's destination
// After the input is spent: the abort, the report, the release, and the read that runs out.
constexpr int kDrainSteps = 16;
constexpr int kMaxSteps = 100000;

class Harness {
 public:
  struct Outcome {
    bool ended = false;
    int frames = 0;
    int delivered = 0;
    int reports = 0;
    CanRecord last_delivered{};
  };

  /// Runs until the input is spent while idle, or the thread ends.
  Outcome Run(FuzzInput& in) {
    Outcome out;
    Action a{Step::kIdle};
    bool ignored = false;  // the last frame read inside a transfer was ignored
    int drained = 0;
    for (int step = 0;; ++step) {
      ZRCCC_FUZZ_CHECK(step < kMaxSteps);
      if (in.empty() && ++drained > kDrainSteps) ZRCCC_FUZZ_CHECK(a.step == Step::kIdle);
      for (const SessionBytes& s : session_) {
        ZRCCC_FUZZ_CHECK(s.rx_session_peer != zrccc::kNullAddress);
      }
      switch (a.step) {
        case Step::kIdle:
          ZRCCC_FUZZ_CHECK(s_[0].idle() && !s_[0].claimed());
          ZRCCC_FUZZ_CHECK(session_[0].rx_session_peer == zrccc::kNoSessionPeer);
          ZRCCC_FUZZ_CHECK(a.timeout_ms == 0 && !a.continues_wait);
          if (in.empty()) return out;
          a = Read(in, /*idle=*/true, &ignored);
          break;
        case Step::kReadFrame:
          ZRCCC_FUZZ_CHECK(a.timeout_ms == zrccc::kTpFirstAnswerTimeoutMs ||
                           a.timeout_ms == zrccc::kTpNextFrameTimeoutMs);
          // Only an ignored frame goes on with the wait; any other starts a new one.
          ZRCCC_FUZZ_CHECK(a.continues_wait == ignored);
          if (!a.continues_wait) wait_.Start(now_, a.timeout_ms);
          a = Read(in, /*idle=*/false, &ignored);
          break;
        case Step::kAdmit: {
          const SessionBytes before = session_[0];
          a = Both([&](TpRxSession& s, SessionBytes& p) { return s.AdmitLocked(p); });
          const SessionBytes after = session_[0];
          const std::uint8_t sa = s_[0].incoming().header.sa;
          ZRCCC_FUZZ_CHECK(zrccc::IsNodeAddress(sa));
          if (s_[0].claimed()) {
            ZRCCC_FUZZ_CHECK(before.tx_session_peer == zrccc::kNoSessionPeer &&
                             before.rx_session_peer == zrccc::kNoSessionPeer);
            ZRCCC_FUZZ_CHECK(after.tx_session_peer == before.tx_session_peer &&
                             after.rx_session_peer == sa);
          } else {
            ZRCCC_FUZZ_CHECK(after.tx_session_peer == before.tx_session_peer &&
                             after.rx_session_peer == before.rx_session_peer);
          }
          break;
        }
        case Step::kWriteFrame: {
          CheckFrame(s_[0].outgoing());
          ++out.frames;
          const QueueFailure r = WriteResult(in);
          a = Both([&](TpRxSession& s, SessionBytes&) { return s.OnFrameWritten(r); });
          break;
        }
        case Step::kDeliver: {
          const CanRecord& m = s_[0].transfer();
          ZRCCC_FUZZ_CHECK(s_[0].claimed());
          ZRCCC_FUZZ_CHECK(m.header.code.get() == 0);
          ZRCCC_FUZZ_CHECK(m.header.length.get() <= zrccc::kMaxRecordData);
          ZRCCC_FUZZ_CHECK(m.header.sa == session_[0].rx_session_peer);
          ++out.delivered;
          out.last_delivered = m;
          const QueueFailure r = WriteResult(in);
          a = Both([&](TpRxSession& s, SessionBytes&) { return s.OnRecordWritten(r); });
          break;
        }
        case Step::kPostReport: {
          const CanRecord& r = s_[0].transfer();
          const std::uint32_t reason = s_[0].reason();
          ZRCCC_FUZZ_CHECK(reason >= zrccc::kAbortByPeer && reason <= zrccc::kAbortNoResources);
          ZRCCC_FUZZ_CHECK(r.header.code.get() == zrccc::MakeCode(zrccc::kKindSelfTerminated,
                                                                  zrccc::kThreadTpRx,
                                                                  zrccc::kErrTpReceive, reason));
          ZRCCC_FUZZ_CHECK(r.header.length.get() <= zrccc::kMaxRecordData);
          ++out.reports;
          const QueueFailure w = WriteResult(in);
          a = Both([&](TpRxSession& s, SessionBytes&) { return s.OnRecordWritten(w); });
          break;
        }
        case Step::kRelease:
          ZRCCC_FUZZ_CHECK(!s_[0].claimed());
          for (SessionBytes& s : session_) s.rx_session_peer = zrccc::kNoSessionPeer;
          a = {Step::kIdle};
          break;
        case Step::kEndThread: {
          ZRCCC_FUZZ_CHECK(a.error == zrccc::kErrQueueRead || a.error == zrccc::kErrQueueWrite);
          // The thread frees the session byte by what claimed() says.
          ZRCCC_FUZZ_CHECK(s_[0].claimed() ==
                           (session_[0].rx_session_peer != zrccc::kNoSessionPeer));
          const std::uint32_t code = zrccc::FailureCode(zrccc::kThreadTpRx, a.error, a.detail);
          const CanRecord& f0 = s_[0].PrepareFinalStatus(code, a.error);
          const CanRecord& f1 = s_[1].PrepareFinalStatus(code, a.error);
          ZRCCC_FUZZ_CHECK(f0.header.code.get() == code);
          ZRCCC_FUZZ_CHECK(f0.wire_size() <= sizeof(CanRecord));
          ZRCCC_FUZZ_CHECK(f0.wire_size() == f1.wire_size());
          ZRCCC_FUZZ_CHECK(std::memcmp(f0.bytes(), f1.bytes(), f0.wire_size()) == 0);
          out.ended = true;
          return out;
        }
      }
    }
  }

  /// Frees the transmit side's byte, as its thread does at the end of its transfer.
  void FreeTransmitSide() {
    for (SessionBytes& s : session_) s.tx_session_peer = zrccc::kNoSessionPeer;
  }

 private:
  /// Runs one call on both copies; they must answer alike, leave alike outputs and alike
  /// session bytes.
  template <typename F>
  Action Both(F call) {
    const Action a0 = call(s_[0], session_[0]);
    const Action a1 = call(s_[1], session_[1]);
    ZRCCC_FUZZ_CHECK(SameAction(a0, a1));
    ZRCCC_FUZZ_CHECK(session_[0].tx_session_peer == session_[1].tx_session_peer &&
                     session_[0].rx_session_peer == session_[1].rx_session_peer);
    ZRCCC_FUZZ_CHECK(s_[0].claimed() == s_[1].claimed() && s_[0].reason() == s_[1].reason());
    if (a0.step == Step::kWriteFrame) {
      ZRCCC_FUZZ_CHECK(std::memcmp(s_[0].outgoing().bytes(), s_[1].outgoing().bytes(),
                                   zrccc::kTpFrameWireSize) == 0);
    }
    if (a0.step == Step::kDeliver || a0.step == Step::kPostReport) {
      const CanRecord& t0 = s_[0].transfer();
      const CanRecord& t1 = s_[1].transfer();
      ZRCCC_FUZZ_CHECK(t0.wire_size() <= sizeof(CanRecord));
      ZRCCC_FUZZ_CHECK(t0.wire_size() == t1.wire_size());
      ZRCCC_FUZZ_CHECK(std::memcmp(t0.bytes(), t1.bytes(), t0.wire_size()) == 0);
    }
    return a0;
  }

  void CheckFrame(const zrccc::FrameRecord& f) {
    ZRCCC_FUZZ_CHECK(f.header.length.get() == zrccc::kTpFrameLength);
    ZRCCC_FUZZ_CHECK(f.header.pf == zrccc::kPfTpConnection);
    ZRCCC_FUZZ_CHECK(f.header.priority == zrccc::kDefaultPriority);
    // Every frame answers an RTS that was admitted, so it goes to a node.
    ZRCCC_FUZZ_CHECK(zrccc::IsNodeAddress(f.header.ps));
    switch (f.data[0]) {
      case zrccc::kTpCmCts:
        ZRCCC_FUZZ_CHECK(f.data[3] == zrccc::kTpFill && f.data[4] == zrccc::kTpFill);
        break;
      case zrccc::kTpCmEoma:
        ZRCCC_FUZZ_CHECK(f.data[4] == zrccc::kTpFill);
        break;
      case zrccc::kTpCmAbort:
        for (std::size_t i = 1; i < 5; ++i) ZRCCC_FUZZ_CHECK(f.data[i] == zrccc::kTpFill);
        break;
      default:
        ZRCCC_FUZZ_CHECK(false);
    }
  }

  /// Answers a frame read from the input and returns the session's next action.
  Action Read(FuzzInput& in, bool idle, bool* ignored) {
    *ignored = false;
    std::uint8_t kind = in.Byte();  // 0 once the input is spent: nothing comes
    while (kind >= 0x10 && kind < 0x18) {
      // The transmit thread claims only while both bytes are free, and frees its own.
      for (SessionBytes& s : session_) {
        if (s.tx_session_peer != zrccc::kNoSessionPeer) {
          s.tx_session_peer = zrccc::kNoSessionPeer;
        } else if (s.rx_session_peer == zrccc::kNoSessionPeer) {
          s.tx_session_peer = kOtherTransfer;
        }
      }
      kind = in.Byte();
    }
    if (kind < 0x08) {
      if (!idle) zrccc::fuzz::RunOut(wait_, now_);
      return Feed(zrccc::kQueueTimeout, 0, nullptr, 0);
    }
    if (kind < 0x10) {
      static constexpr std::uint32_t kFailures[] = {zrccc::kQueueTooLarge, zrccc::kQueueClosed,
                                                    zrccc::kQueueWaitFailed};
      return Feed(kFailures[kind % 3], kind, nullptr, 0);
    }
    const std::uint8_t flags = in.Byte();
    const std::uint32_t elapsed = std::uint32_t{in.Byte()} * 8;
    CanRecord f{};
    f.header.priority = zrccc::kDefaultPriority;
    f.header.ps = kSelf;
    for (std::size_t i = 0; i < zrccc::kTpFrameLength; ++i) f.data[i] = in.Byte();
    for (std::size_t i = zrccc::kTpFrameLength; i < zrccc::kMaxRecordData; ++i) {
      f.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    switch (flags & 0x03) {
      case 0:
        f.header.pf = zrccc::kPfTpData;
        break;
      case 3:
        f.header.pf = in.Byte();
        break;
      default:
        f.header.pf = zrccc::kPfTpConnection;
        break;
    }
    f.header.sa = (flags & 0x04) ? in.Byte() : kPeer;
    const std::uint8_t cut = (flags & 0x08) ? in.Byte() : 0;
    const std::uint16_t length = (flags & 0x10) ? in.Byte() : zrccc::kTpFrameLength;
    f.header.length.set(length);
    std::uint32_t delivered = static_cast<std::uint32_t>(
        zrccc::kCanRecordHeaderSize + std::min<std::size_t>(length, zrccc::kMaxRecordData));
    if (flags & 0x08) delivered = cut % (sizeof(CanRecord) + 1);

    if (!idle && !zrccc::fuzz::ArrivesInTime(wait_, now_, elapsed)) {
      // The frame comes too late: the read runs out first.
      return Feed(zrccc::kQueueTimeout, 0, nullptr, 0);
    }
    const std::uint32_t got =
        delivered > zrccc::kCanRecordHeaderSize
            ? delivered - static_cast<std::uint32_t>(zrccc::kCanRecordHeaderSize)
            : 0;
    const bool whole_header = delivered >= zrccc::kCanRecordHeaderSize;
    const bool opener = whole_header && f.header.pf == zrccc::kPfTpConnection &&
                        std::min<std::uint32_t>(length, got) > 0 &&
                        (f.data[0] == zrccc::kTpCmRts || f.data[0] == zrccc::kTpCmBam);
    // Header bytes the queue did not deliver read as 0.
    const bool pf_arrived = delivered > offsetof(zrccc::CanRecordHeader, pf);
    const std::uint8_t sa_seen = delivered > offsetof(zrccc::CanRecordHeader, sa) ? f.header.sa : 0;
    const bool strangers_packet =
        pf_arrived && f.header.pf == zrccc::kPfTpData && sa_seen != session_[0].rx_session_peer;
    *ignored = !idle && ((opener && !zrccc::IsNodeAddress(f.header.sa)) || strangers_packet);
    return Feed(zrccc::kQueueOk, 0, &f, delivered);
  }

  Action Feed(std::uint32_t status, std::uint32_t error, const CanRecord* f,
              std::uint32_t delivered) {
    for (int c = 0; c < 2; ++c) {
      std::uint8_t* b = s_[c].incoming().bytes();
      for (std::size_t i = 0; i < sizeof(CanRecord); ++i) {
        b[i] = f != nullptr && i < delivered ? f->bytes()[i] : zrccc::fuzz::Garbage(c, i);
      }
    }
    return Both(
        [&](TpRxSession& s, SessionBytes&) { return s.OnFrameRead(status, error, delivered); });
  }

  TpRxSession s_[2];
  SessionBytes session_[2] = {{zrccc::kNoSessionPeer, zrccc::kNoSessionPeer},
                              {zrccc::kNoSessionPeer, zrccc::kNoSessionPeer}};
  zrccc::MonotonicTime now_{};
  // The threads' own rule for how long a read inside a transfer may still wait.
  zrccc::AnswerWait wait_;
};

// A 9-byte message from 0x80 in two packets, every frame as it should be. The session must
// carry it whatever came before.
constexpr std::uint8_t kPlainTransfer[] = {
    0x18, 0x01, 0x00, 0x10, 0x00, 0x09, 0x02, 0xFF, 0x00, 0xEF, 0x00,  // RTS
    0x00,                                                              // the CTS is written
    0x18, 0x00, 0x00, 0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  // packet 1
    0x18, 0x00, 0x00, 0x02, 0x18, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // packet 2
    0x00,                                                              // the EOMA is written
    0x00,                                                              // delivered
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Harness harness;
  if (harness.Run(in).ended) return 0;  // the thread is gone
  harness.FreeTransmitSide();
  FuzzInput plain(kPlainTransfer, sizeof kPlainTransfer);
  const Harness::Outcome o = harness.Run(plain);
  ZRCCC_FUZZ_CHECK(!o.ended && o.frames == 2 && o.delivered == 1 && o.reports == 0);
  const CanRecord& m = o.last_delivered;
  static constexpr std::uint8_t kMessage[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
  ZRCCC_FUZZ_CHECK(m.header.sa == kPeer && m.header.pf == zrccc::kPfProprietaryA);
  ZRCCC_FUZZ_CHECK(m.header.length.get() == sizeof kMessage);
  ZRCCC_FUZZ_CHECK(std::memcmp(m.data, kMessage, sizeof kMessage) == 0);
  return 0;
}
