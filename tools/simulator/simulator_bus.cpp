// The simulated bus: frames scheduled on it in the order a bus would carry them and, once on
// it, traced, passed to the hosts, answered by the nodes and routed to the multipacket nodes.
// Every function here runs with the simulator's lock held, on its thread unless said
// otherwise in simulator.h.

#include <algorithm>
#include <cstdio>

#include "contracts/records.h"
#include "tools/simulator/simulator.h"

namespace zrccc::tools {
namespace {

constexpr std::size_t kKeptTrace = 10'000;
constexpr std::uint32_t kBusBitRate = 250'000;
constexpr std::uint32_t kExtendedFrameBits = 67;  // an extended frame without data or stuffing

}  // namespace

void Simulator::ScheduleBus_locked(const CanFrame& frame, BusOrigin origin,
                                   Clock::time_point ready) {
  Clock::time_point at = ready;
  if (options_.pace) {
    at = std::max(ready, bus_free_) + BusTime(frame);
    bus_free_ = at;
  }
  events_.emplace(at, Event{Event::Kind::kBus, frame, origin, 0, false, {}});
}

void Simulator::ScheduleWrite_locked(int index, const CanFrame& frame, Clock::time_point ready,
                                     bool corrupt) {
  // Pacing is applied on the line itself (Pump_locked), where a frame takes its time on the
  // wire after the frames queued before it.
  Line& line = lines_[static_cast<std::size_t>(index)];
  ready = std::max(ready, line.last_due);
  line.last_due = ready;
  events_.emplace(ready, Event{Event::Kind::kWrite, frame, {}, index, corrupt, {}});
}

void Simulator::OnBus_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point on_bus) {
  const Clock::time_point now = Clock::now();
  Trace_locked(frame, origin, on_bus, now);
  PassToHosts_locked(frame, origin, now);
  AnswerFromNodes_locked(frame, origin, now);
  RouteToTpNodes_locked(frame, origin, now);
}

void Simulator::Trace_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point on_bus,
                             Clock::time_point now) {
  // Stamped with the time the frame was on the simulated bus, not the time this thread got
  // round to it: a pass that runs late must not squeeze the frames together in the trace and
  // the logs, where no bus could carry them that close.
  const auto late = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      now > on_bus ? now - on_bus : Clock::duration::zero());
  BusEvent traced{next_seq_++, std::chrono::system_clock::now() - late, frame, origin.Name()};
  // Flushed frame by frame so that a reader following the files (tail -f, Wireshark) sees
  // each frame as it passes, not when the simulator stops.
  if (candump_) {
    candump_->Write(traced.when, frame);
    candump_->Flush();
  }
  if (pcap_) {
    pcap_->Write(traced.when, frame);
    pcap_->Flush();
  }
  if (tap_) tap_(traced);
  trace_.push_back(std::move(traced));
  if (trace_.size() > kKeptTrace) trace_.pop_front();
  ++version_;
  changed_.notify_all();
}

void Simulator::PassToHosts_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point now) {
  if (RefuseSharedTransfer_locked(frame, origin, now)) return;
  Fault& fault = faults_[static_cast<int>(Direction::kToHost)];
  for (int port = 0; port < port_count_; ++port) {
    if (!origin.ReachesPort(port)) continue;
    if (silent_ || fault.drop > 0) {
      if (!silent_) --fault.drop;
      ++stats_.dropped_by_fault;
      continue;
    }
    const bool corrupt = fault.corrupt > 0;
    if (corrupt) --fault.corrupt;
    ScheduleWrite_locked(port, frame, now + std::chrono::milliseconds(fault.delay_ms), corrupt);
  }
}

void Simulator::AnswerFromNodes_locked(const CanFrame& frame, BusOrigin origin,
                                       Clock::time_point now) {
  using Kind = BusOrigin::Kind;
  std::vector<CanFrame> answers;
  if (!origin.is(Kind::kResponder)) {
    responder_.OnFrame(frame, answers);
    for (const CanFrame& a : answers) ScheduleBus_locked(a, BusOrigin::Node(Kind::kResponder), now);
    answers.clear();
  }
  if (!origin.is(Kind::kClaimer)) {
    claimer_.OnFrame(frame, answers);
    for (const CanFrame& a : answers) ScheduleBus_locked(a, BusOrigin::Node(Kind::kClaimer), now);
  }
  // A request to the sender node is answered with a multipacket message.
  if (!origin.is(Kind::kTpSender) && frame.id.pf == kPfProprietaryA &&
      frame.id.ps == options_.tp_sender_address) {
    std::vector<std::uint8_t> reply(options_.tp_reply_size);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i - 2);
    reply[0] = frame.length > 0 ? frame.data[0] : 0;
    reply[1] = frame.length > 1 ? frame.data[1] : 0;
    tp_sender_->Send(std::move(reply));
  }
}

void Simulator::RouteToTpNodes_locked(const CanFrame& frame, BusOrigin origin,
                                      Clock::time_point now) {
  if (frame.id.pf != kPfTpConnection && frame.id.pf != kPfTpData) return;
  // The nodes' private links follow the host ports in lines_.
  if (frame.id.ps == tp_receiver_->address() && !origin.is(BusOrigin::Kind::kTpReceiver)) {
    ScheduleWrite_locked(port_count_, frame, now, false);
  }
  if (frame.id.ps == tp_sender_->address() && !origin.is(BusOrigin::Kind::kTpSender)) {
    ScheduleWrite_locked(port_count_ + 1, frame, now, false);
  }
}

bool Simulator::RefuseSharedTransfer_locked(const CanFrame& frame, BusOrigin origin,
                                            Clock::time_point now) {
  // Every host has the library's address, so with more than one port a transfer to that
  // address reaches several hosts at once; each would answer the sender with its own CTS, and
  // the transfer ends in aborts and lost synchronisation. The converters keep such a request
  // from their hosts and refuse it on their behalf, so that the sender fails plainly. A
  // transfer from one host to another, with two ports, reaches one host and passes.
  if (!options_.refuse_shared_transfers) return false;
  if (frame.id.pf != kPfTpConnection || frame.length < 8 || frame.data[0] != kTpCmRts) {
    return false;
  }
  const std::uint8_t to = frame.id.ps;
  if (to == tp_receiver_->address() || to == tp_sender_->address() ||
      to == options_.responder_address || to == options_.claimer_address) {
    return false;
  }
  const bool from_host = origin.is(BusOrigin::Kind::kHost);
  const int receivers = port_count_ - (from_host ? 1 : 0);
  if (receivers < 2) return false;
  // TP.CM Abort, reason 1 (already in a session): the connection cannot be set up.
  const CanFrame abort = CanFrame::Make(
      kPfTpConnection, frame.id.sa, to,
      {kTpCmAbort, 1, 0xFF, 0xFF, 0xFF, frame.data[5], frame.data[6], frame.data[7]});
  // The abort goes back to the host that asked, or to no host when a node did.
  ScheduleBus_locked(abort, BusOrigin::Converter(from_host ? origin.port : BusOrigin::kNoPort),
                     now);
  ++stats_.transfers_refused;
  if (notice_) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "refused a transfer from 0x%02X to 0x%02X: %d host ports share that address "
                  "and would each answer it; open one port for transfers to a host",
                  frame.id.sa, to, receivers);
    notice_(line);
  }
  return true;
}

Simulator::Clock::duration Simulator::BusTime(const CanFrame& frame) const {
  const std::int64_t bits = kExtendedFrameBits + 8 * std::int64_t{frame.length};
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(bits * 1'000'000'000 / kBusBitRate));
}

}  // namespace zrccc::tools
