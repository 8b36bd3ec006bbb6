#pragma once
// Frame builders and small drivers that run the transport state machines against scripted
// queues: every frame written, every read time-out asked for, every record posted is kept
// for the test to check.

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include "contracts/records.h"
#include "contracts/worker.h"
#include "transport/tp_rx_session.h"
#include "transport/tp_tx_session.h"

namespace zrccc::testing {

using Bytes = std::vector<std::uint8_t>;

// A frame as sent or received, reduced to what the wire carries.
struct WireFrame {
  std::uint8_t priority = 0;
  std::uint8_t pf = 0;
  std::uint8_t ps = 0;
  std::uint8_t sa = 0;
  Bytes data;
};

template <std::size_t N>
WireFrame ToWire(const BasicCanRecord<N>& r) {
  WireFrame f{r.header.priority, r.header.pf, r.header.ps, r.header.sa, {}};
  f.data.assign(r.data, r.data + r.header.length.get());
  return f;
}

template <std::size_t N>
Bytes DataOf(const BasicCanRecord<N>& r) {
  return Bytes(r.data, r.data + r.header.length.get());
}

// One scripted answer to a queue read.
struct ReadInput {
  std::uint32_t status = kQueueOk;
  std::uint32_t error = 0;  // the OS error of a failed wait
  CanRecord record{};
  std::uint32_t delivered = 0;
};

inline ReadInput Frame(std::uint8_t pf, std::uint8_t ps, std::uint8_t sa,
                       std::initializer_list<std::uint8_t> data) {
  ReadInput in;
  in.record.header.priority = 6;
  in.record.header.pf = pf;
  in.record.header.ps = ps;
  in.record.header.sa = sa;
  in.record.header.length.set(static_cast<std::uint16_t>(data.size()));
  std::size_t i = 0;
  for (std::uint8_t b : data) in.record.data[i++] = b;
  in.delivered = static_cast<std::uint32_t>(kCanRecordHeaderSize + data.size());
  return in;
}
inline ReadInput Timeout() {
  return {kQueueTimeout, 0, {}, 0};
}
inline ReadInput ReadFails(std::uint32_t status, std::uint32_t error = 0) {
  return {status, error, {}, 0};
}

// ---------------------------------------------------------------------------------------
// Transmit side.

struct TxRun {
  std::vector<WireFrame> sent;               // frames written to SerialTxQueue
  std::vector<std::uint32_t> read_timeouts;  // time-out of each control read
  std::vector<bool> waits_continued;         // each control read went on with the last wait
  std::vector<CanRecord> reports;            // failure reports written to StatusQueue
  int claims = 0;                            // kClaim actions
  std::vector<std::size_t> flushes;          // frames already sent when the queue was emptied
  bool released = false;
  bool done = false;  // kIdle: over without a claim
  bool ended = false;
  std::uint32_t end_error = 0;
  std::uint32_t end_detail = 0;
};

// Writes fail as scripted by index (0 = the RTS); a missing entry means success.
struct TxScript {
  std::deque<ReadInput> answers = {};  // an empty script answers with a time-out
  std::vector<std::pair<std::size_t, QueueFailure>> frame_failures = {};
  QueueFailure report_failure{};
  // Frames already in the control queue when the transfer starts; read before `answers`
  // unless the queue is emptied first.
  std::deque<ReadInput> queued_before = {};
};

inline LongCanRecord& LoadMessage(TpTxSession& tx, std::uint8_t pf, std::uint8_t ps,
                                  std::uint8_t sa, const Bytes& data) {
  LongCanRecord& m = tx.message();
  std::memset(&m, 0, sizeof(m));
  m.header.priority = 6;
  m.header.pf = pf;
  m.header.ps = ps;
  m.header.sa = sa;
  m.header.length.set(static_cast<std::uint16_t>(data.size()));
  std::memcpy(m.data, data.data(), data.size());
  return m;
}

inline TxRun RunTx(TpTxSession& tx, std::uint32_t delivered, TxScript script,
                   std::size_t max_steps = 10000) {
  TxRun run;
  TpTxSession::Action a = tx.Begin(delivered);
  for (std::size_t step = 0; step < max_steps; ++step) {
    switch (a.step) {
      case TpTxSession::Step::kClaim:
        ++run.claims;
        a = tx.OnClaimed();
        break;
      case TpTxSession::Step::kWriteFrame: {
        if (a.flush_control) {
          run.flushes.push_back(run.sent.size());
          script.queued_before.clear();
        }
        run.sent.push_back(ToWire(tx.outgoing()));
        QueueFailure result{};
        for (auto& [index, failure] : script.frame_failures) {
          if (index == run.sent.size() - 1) result = failure;
        }
        a = tx.OnFrameWritten(result);
        break;
      }
      case TpTxSession::Step::kReadControl: {
        run.read_timeouts.push_back(a.timeout_ms);
        run.waits_continued.push_back(a.continues_wait);
        std::deque<ReadInput>& queue =
            script.queued_before.empty() ? script.answers : script.queued_before;
        ReadInput in = Timeout();
        if (!queue.empty()) {
          in = queue.front();
          queue.pop_front();
        }
        tx.incoming() = in.record;
        a = tx.OnControlRead(in.status, in.error, in.delivered);
        break;
      }
      case TpTxSession::Step::kPostReport:
        run.reports.push_back(tx.report());
        a = tx.OnReportWritten(script.report_failure);
        break;
      case TpTxSession::Step::kRelease:
        run.released = true;
        return run;
      case TpTxSession::Step::kIdle:
        run.done = true;
        return run;
      case TpTxSession::Step::kEndThread:
        run.ended = true;
        run.end_error = a.error;
        run.end_detail = a.detail;
        return run;
    }
  }
  return run;
}

// ---------------------------------------------------------------------------------------
// Receive side.

struct RxRun {
  std::vector<WireFrame> sent;               // control frames written to SerialTxQueue
  std::vector<std::uint32_t> read_timeouts;  // time-out of each read inside a transfer
  std::vector<bool> waits_continued;         // each such read went on with the last wait
  std::vector<CanRecord> delivered;          // records written to CanRxQueue
  std::vector<CanRecord> reports;            // failure reports written to StatusQueue
  int releases = 0;
  bool ended = false;
  std::uint32_t end_error = 0;
  std::uint32_t end_detail = 0;
};

struct RxScript {
  // Frames in arrival order. While idle, running out ends the run; inside a transfer it
  // answers with a time-out (a silent peer).
  std::deque<ReadInput> frames = {};
  std::vector<std::pair<std::size_t, QueueFailure>> frame_failures = {};  // by control frame index
  QueueFailure record_failure{};
};

inline RxRun RunRx(TpRxSession& rx, SessionBytes& session, RxScript script,
                   std::size_t max_steps = 10000) {
  RxRun run;
  TpRxSession::Action a{TpRxSession::Step::kIdle};
  for (std::size_t step = 0; step < max_steps; ++step) {
    switch (a.step) {
      case TpRxSession::Step::kIdle:
      case TpRxSession::Step::kReadFrame: {
        ReadInput in = Timeout();
        if (script.frames.empty()) {
          if (a.step == TpRxSession::Step::kIdle) return run;
        } else {
          in = script.frames.front();
          script.frames.pop_front();
        }
        if (a.step == TpRxSession::Step::kReadFrame) {
          run.read_timeouts.push_back(a.timeout_ms);
          run.waits_continued.push_back(a.continues_wait);
        }
        rx.incoming() = in.record;
        a = rx.OnFrameRead(in.status, in.error, in.delivered);
        break;
      }
      case TpRxSession::Step::kAdmit:
        a = rx.AdmitLocked(session);
        break;
      case TpRxSession::Step::kWriteFrame: {
        run.sent.push_back(ToWire(rx.outgoing()));
        QueueFailure result{};
        for (auto& [index, failure] : script.frame_failures) {
          if (index == run.sent.size() - 1) result = failure;
        }
        a = rx.OnFrameWritten(result);
        break;
      }
      case TpRxSession::Step::kDeliver:
        run.delivered.push_back(rx.transfer());
        a = rx.OnRecordWritten(script.record_failure);
        break;
      case TpRxSession::Step::kPostReport:
        run.reports.push_back(rx.transfer());
        a = rx.OnRecordWritten(script.record_failure);
        break;
      case TpRxSession::Step::kRelease:
        ++run.releases;
        session.rx_session_peer = kNoSessionPeer;
        a = {TpRxSession::Step::kIdle};
        break;
      case TpRxSession::Step::kEndThread:
        run.ended = true;
        run.end_error = a.error;
        run.end_detail = a.detail;
        return run;
    }
  }
  return run;
}

}  // namespace zrccc::testing
