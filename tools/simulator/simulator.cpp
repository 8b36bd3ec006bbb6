/*
 * Runs the converter simulation on one background thread. Start checks the options, creates the
 * multipacket nodes, opens the lines, trace files and wake pipe, then launches Run. Calls from
 * other threads take mutex_, schedule timed events in events_ (bus frames, or kChange closures for
 * faults), then write a byte to the wake pipe so poll returns early. Run alternates between
 * polling the lines and the pipe, running due events in time order, reading input and pumping
 * queued output; Stop undoes Start and is also run by the destructor.
 */
#include "tools/simulator/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zrccc::tools {
namespace {

// Checked only when no device is given, since the port count is ignored with one.
constexpr int kMaxPorts = 4;
// Upper bound on each poll and each WaitUntil sleep, so stop_ and the clock are looked at at least
// this often.
constexpr int kMaxPollMs = 20;

}  // namespace

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)),
      responder_(options_.responder_address),
      claimer_(options_.claimer_address) {}

Simulator::~Simulator() {
  Stop();
}

bool Simulator::Start(std::string* error) {
  std::string ignored;
  // Lets callers pass null while the code below still writes *error unchecked.
  if (error == nullptr) error = &ignored;
  if (started_) {
    *error = "already started";
    return false;
  }
  if (options_.device.empty() && (options_.ports < 1 || options_.ports > kMaxPorts)) {
    *error = "ports must be 1 to " + std::to_string(kMaxPorts);
    return false;
  }
  if (options_.baud == 0) {
    *error = "baud rate must not be 0";
    return false;
  }
  // Sizes below 9 are raised to 9, the smallest message that cannot fit one 8-byte frame.
  if (options_.tp_reply_size < 9) options_.tp_reply_size = 9;
  stop_.store(false);
  // The nodes call this to bump version_ and wake WaitUntil callers.
  auto notify = [this] { Notify(); };
  tp_receiver_ =
      std::make_unique<TpReceiverPeer>(options_.tp_receiver_address, options_.host_address, notify);
  tp_sender_ =
      std::make_unique<TpSenderPeer>(options_.tp_sender_address, options_.host_address, notify);
  // CloseLines undoes whatever lines were opened before the failure; the nodes exist but are not
  // started.
  if (!OpenLines(error)) {
    CloseLines();
    return false;
  }
  if (!options_.candump_path.empty()) {
    candump_ = std::make_unique<CandumpWriter>(options_.candump_path, options_.iface);
    if (!candump_->ok()) *error = options_.candump_path + ": cannot write";
  }
  if (!options_.pcap_path.empty()) {
    pcap_ = std::make_unique<PcapWriter>(options_.pcap_path);
    if (!pcap_->ok()) *error = options_.pcap_path + ": cannot write";
  }
  // The pipe is created only when both writers are fine; a writer's message already in *error is
  // kept over the pipe's.
  if ((candump_ && !candump_->ok()) || (pcap_ && !pcap_->ok()) ||
      ::pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    if (error->empty()) *error = std::string("pipe: ") + std::strerror(errno);
    CloseLines();
    return false;
  }
  started_ = true;
  tp_receiver_->Start();
  tp_sender_->Start();
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Simulator::Stop() {
  if (!started_) return;
  // The nodes first, so that a transfer in progress can still end on the bus.
  tp_receiver_->Stop();
  tp_sender_->Stop();
  // Wake makes poll return at once instead of after up to kMaxPollMs.
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  // Frames still queued after the thread has ended are dropped here and counted in frames_lost and
  // bytes_lost.
  std::lock_guard<std::mutex> lock(mutex_);
  for (Line& line : lines_) DropWaiting_locked(line);
  CloseLines();
  tp_receiver_.reset();
  tp_sender_.reset();
  started_ = false;
}

std::vector<std::string> Simulator::device_paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  // lines_ also holds the nodes' links after the ports, so port_count_ limits the result to the
  // ports.
  for (int i = 0; i < port_count_ && i < static_cast<int>(lines_.size()); ++i) {
    paths.push_back(lines_[static_cast<std::size_t>(i)].name);
  }
  return paths;
}

void Simulator::Wake() {
  // Does nothing before the pipe exists or after it is closed; a failed write is ignored, since a
  // full pipe already holds a pending wake-up.
  if (wake_fds_[1] >= 0) {
    const std::uint8_t b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &b, 1);
  }
}

void Simulator::Notify() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bumped under the lock so a WaitUntil predicate checked against version_ cannot miss it.
    ++version_;
  }
  changed_.notify_all();
}

void Simulator::Run() {
  std::vector<pollfd> fds;
  std::vector<int> line_of;
  while (!stop_.load()) {
    // Starts at kMaxPollMs and only shrinks: an event due in 3.2 ms rounds up to 4, and one
    // already past due clamps to 0.
    int timeout = kMaxPollMs;
    fds.clear();
    line_of.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Clock::time_point now = Clock::now();
      auto wait_until = [&](Clock::time_point due) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        timeout = static_cast<int>(std::clamp<long long>(ms.count(), 0, timeout));
      };
      if (!events_.empty()) wait_until(events_.begin()->first);
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        Line& line = lines_[i];
        if (line.failed) continue;
        short events = POLLIN;
        if (!line.out.empty()) {
          // A frame still on the wire waits for its time; one that met a full line, for room.
          if (line.out.front().waited_for_room) {
            events |= POLLOUT;
          } else if (line.paced) {
            wait_until(line.next_due);
          } else {
            // An unpaced frame that has not met a full line is written on this pass, so poll must
            // not sleep.
            timeout = 0;
          }
        }
        fds.push_back({line.fd, events, 0});
        line_of.push_back(static_cast<int>(i));
      }
      // The wake pipe goes last; the loop below stops one short of it.
      fds.push_back({wake_fds_[0], POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    // The pipe is non-blocking, so it is read until empty and several wake-ups collapse into one.
    if (fds.back().revents & POLLIN) {
      std::uint8_t drain[64];
      while (::read(wake_fds_[0], drain, sizeof drain) > 0) {
      }
    }
    // Changes asked for before these bytes arrived apply to them.
    RunDue_locked(Clock::now());
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      // A line with input is read even if it also reports a hang-up; it is failed only when
      // nothing is left to read.
      if (fds[i].revents & POLLIN) {
        ReadLine_locked(line_of[i]);
      } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        FailLine_locked(line_of[i]);
      }
    }
    // Runs events the reads just scheduled and already due, so an unpaced frame crosses the bus in
    // this same pass.
    RunDue_locked(Clock::now());
    // Every line with frames waiting is tried, not only those that polled writable: a write
    // that finds no room costs one call, and a wake-up the line did not give costs no frame.
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < lines_.size(); ++i) Pump_locked(static_cast<int>(i), now);
  }
}

void Simulator::RunDue_locked(Clock::time_point now) {
  // Events that run may schedule more; the loop re-reads begin(), so new ones already due run in
  // this call, and equal times run in insertion order.
  while (!events_.empty() && events_.begin()->first <= now) {
    const Clock::time_point at = events_.begin()->first;
    // Moved out and erased before running, since handlers may insert into events_.
    const Event event = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    switch (event.kind) {
      case Event::Kind::kBus:
        // Each event gets its scheduled time, not the current time, so pacing follows the
        // schedule, not this thread's lateness.
        OnBus_locked(event.frame, event.origin, at);
        break;
      case Event::Kind::kWrite:
        QueueWrite_locked(event.line, event.frame, event.corrupt, at);
        break;
      case Event::Kind::kChange:
        event.change();
        break;
    }
  }
}

void Simulator::Inject(const CanFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ScheduleBus_locked(frame, BusOrigin::Node(BusOrigin::Kind::kInjected), Clock::now());
  }
  Wake();
}

std::vector<BusEvent> Simulator::TraceSince(std::uint64_t seq) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BusEvent> out;
  for (const BusEvent& e : trace_) {
    // Only the frames still kept are returned; positions already dropped from trace_ are simply
    // absent.
    if (e.seq >= seq) out.push_back(e);
  }
  return out;
}

std::uint64_t Simulator::trace_position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_seq_;
}

void Simulator::SetNotice(std::function<void(const std::string&)> notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  notice_ = std::move(notice);
}

void Simulator::SetTap(std::function<void(const BusEvent&)> tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  tap_ = std::move(tap);
}

SimulatorStats Simulator::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  SimulatorStats s = stats_;
  // Counted from the queues at call time, so the figure is current rather than stored.
  for (const Line& line : lines_) s.frames_waiting += line.out.size();
  return s;
}

void Simulator::FlushLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (candump_) candump_->Flush();
  if (pcap_) pcap_->Flush();
  for (Line& line : lines_) {
    if (line.capture_in != nullptr) std::fflush(line.capture_in);
    if (line.capture_out != nullptr) std::fflush(line.capture_out);
  }
}

bool Simulator::WaitUntil(const std::function<bool()>& done, int timeout_ms) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // done runs without the lock, so it may call the simulator's methods.
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const std::uint64_t seen = version_;
    // Wakes on a bus frame or finished transfer, or after at most kMaxPollMs; done is checked once
    // more after the deadline.
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(kMaxPollMs)),
                        [&] { return version_ != seen; });
  }
  return done();
}

void Simulator::Change(std::function<void()> change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Event e{Event::Kind::kChange, CanFrame{}, {}, 0, false, std::move(change)};
    // Equal keys keep insertion order, so the change runs after every event already due at this
    // moment.
    events_.emplace(Clock::now(), std::move(e));
  }
  Wake();
}

void Simulator::DropNext(Direction direction, int count) {
  Change(
      [this, direction, count] { faults_[static_cast<int>(direction)].drop = std::max(count, 0); });
}

void Simulator::CorruptNext(Direction direction, int count) {
  Change([this, direction, count] {
    faults_[static_cast<int>(direction)].corrupt = std::max(count, 0);
  });
}

void Simulator::SetDelay(Direction direction, int delay_ms) {
  Change([this, direction, delay_ms] {
    faults_[static_cast<int>(direction)].delay_ms = std::max(delay_ms, 0);
  });
}

void Simulator::SetSilent(bool silent) {
  Change([this, silent] { silent_ = silent; });
}

void Simulator::ClearFaults() {
  Change([this] {
    // Both directions, kToHost and kFromHost, are reset.
    faults_[0] = Fault{};
    faults_[1] = Fault{};
    silent_ = false;
  });
}

void Simulator::Claim() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Built under the lock so the frame carries the claimer's current address.
    ScheduleBus_locked(claimer_.ClaimFrame(), BusOrigin::Node(BusOrigin::Kind::kClaimer),
                       Clock::now());
  }
  Wake();
}

std::uint8_t Simulator::claimer_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimer_.address();
}

void Simulator::SetTpReceiveMode(TpReceiverPeer::Mode mode, int hold_ms) {
  // These calls do not take mutex_ and do nothing before Start or after Stop, when the nodes do
  // not exist.
  if (tp_receiver_) tp_receiver_->SetMode(mode, hold_ms);
}

void Simulator::SetTpSendAbort(bool on) {
  if (tp_sender_) tp_sender_->SetAbortAfterFirstPacket(on);
}

void Simulator::TpSend(std::vector<std::uint8_t> message) {
  if (tp_sender_) tp_sender_->Send(std::move(message));
}

std::vector<TpTransfer> Simulator::tp_received() const {
  return tp_receiver_ ? tp_receiver_->transfers() : std::vector<TpTransfer>{};
}

std::vector<TpTransfer> Simulator::tp_sent() const {
  return tp_sender_ ? tp_sender_->transfers() : std::vector<TpTransfer>{};
}

}  // namespace zrccc::tools
