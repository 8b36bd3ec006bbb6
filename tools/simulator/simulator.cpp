#include "tools/simulator/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "contracts/records.h"
#include "platform/baud_rates.h"

namespace zrccc::tools {
namespace {

constexpr int kMaxPorts = 4;
constexpr std::size_t kKeptTrace = 10'000;
constexpr int kMaxPollMs = 20;
constexpr std::uint32_t kBusBitRate = 250'000;
constexpr std::uint32_t kExtendedFrameBits = 67;  // an extended frame without data or stuffing
constexpr std::uint32_t kBitsPerSerialByte = 10;  // 8N1

bool OpenDevice(const std::string& path, std::uint32_t baud, int* fd, std::string* error) {
  speed_t speed{};
  if (!SpeedForRate(baud, &speed)) {
    *error = "unsupported baud rate " + std::to_string(baud);
    return false;
  }
  *fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (::tcgetattr(*fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&tio, speed);
    if (::tcsetattr(*fd, TCSANOW, &tio) != 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(*fd);
      *fd = -1;
      return false;
    }
  }
  return true;
}

/// Flips one bit of a payload byte in the middle of an encoded frame, choosing a byte that is
/// neither a delimiter nor an escape and stays so: the frame keeps its shape and length and
/// only its CRC fails.
void FlipOneBit(std::vector<std::uint8_t>& bytes) {
  auto special = [](std::uint8_t b) { return b == kFrameDelimiter || b == kFrameEscape; };
  for (std::size_t i = 2; i + 4 < bytes.size(); ++i) {
    if (special(bytes[i]) || special(bytes[i - 1])) continue;
    for (int bit = 0; bit < 8; ++bit) {
      const auto flipped = static_cast<std::uint8_t>(bytes[i] ^ (1u << bit));
      if (!special(flipped)) {
        bytes[i] = flipped;
        return;
      }
    }
  }
}

std::FILE* OpenCapture(const std::string& path, std::string* error) {
  if (path.empty()) return nullptr;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) *error = path + ": " + std::strerror(errno);
  return f;
}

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
  if (options_.tp_reply_size < 9) options_.tp_reply_size = 9;
  stop_.store(false);
  auto notify = [this] { Notify(); };
  tp_receiver_ =
      std::make_unique<TpReceiverPeer>(options_.tp_receiver_address, options_.host_address, notify);
  tp_sender_ =
      std::make_unique<TpSenderPeer>(options_.tp_sender_address, options_.host_address, notify);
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

bool Simulator::OpenLines(std::string* error) {
  if (!options_.device.empty()) {
    Line line;
    if (!OpenDevice(options_.device, options_.baud, &line.fd, error)) return false;
    line.owns_fd = true;
    line.name = options_.device;
    lines_.push_back(std::move(line));
  } else {
    for (int i = 0; i < options_.ports; ++i) {
      auto pty = std::make_unique<ConverterPeer>();
      if (!pty->ok()) {
        *error = std::string("pseudo-terminal: ") + std::strerror(pty->error());
        return false;
      }
      Line line;
      line.fd = pty->pty().master_fd();
      line.name = pty->device_path();
      lines_.push_back(std::move(line));
      ptys_.push_back(std::move(pty));
    }
  }
  port_count_ = static_cast<int>(lines_.size());
  for (Line& line : lines_) line.paced = options_.pace;
  // The simulator's ends of the multipacket nodes' private links.
  for (TpPeerBase* node :
       {static_cast<TpPeerBase*>(tp_receiver_.get()), static_cast<TpPeerBase*>(tp_sender_.get())}) {
    if (!node->ok()) {
      *error = "pseudo-terminal for a multipacket node";
      return false;
    }
    Line line;
    line.fd = ::open(node->link_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0) {
      *error = node->link_path() + ": " + std::strerror(errno);
      return false;
    }
    line.owns_fd = true;
    line.name = node->link_path();
    lines_.push_back(std::move(line));
  }
  lines_[0].capture_in = OpenCapture(options_.capture_from_host_path, error);
  if (!options_.capture_from_host_path.empty() && lines_[0].capture_in == nullptr) return false;
  lines_[0].capture_out = OpenCapture(options_.capture_to_host_path, error);
  if (!options_.capture_to_host_path.empty() && lines_[0].capture_out == nullptr) return false;
  return true;
}

void Simulator::CloseLines() {
  for (Line& line : lines_) {
    if (line.owns_fd && line.fd >= 0) ::close(line.fd);
    if (line.capture_in != nullptr) std::fclose(line.capture_in);
    if (line.capture_out != nullptr) std::fclose(line.capture_out);
  }
  lines_.clear();
  ptys_.clear();
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  candump_.reset();
  pcap_.reset();
}

void Simulator::Stop() {
  if (!started_) return;
  // The nodes first, so that a transfer in progress can still end on the bus.
  tp_receiver_->Stop();
  tp_sender_->Stop();
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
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
  for (int i = 0; i < port_count_ && i < static_cast<int>(lines_.size()); ++i) {
    paths.push_back(lines_[static_cast<std::size_t>(i)].name);
  }
  return paths;
}

void Simulator::Wake() {
  if (wake_fds_[1] >= 0) {
    const std::uint8_t b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &b, 1);
  }
}

void Simulator::Notify() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++version_;
  }
  changed_.notify_all();
}

void Simulator::Run() {
  std::vector<pollfd> fds;
  std::vector<int> line_of;
  while (!stop_.load()) {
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
            timeout = 0;
          }
        }
        fds.push_back({line.fd, events, 0});
        line_of.push_back(static_cast<int>(i));
      }
      fds.push_back({wake_fds_[0], POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds.back().revents & POLLIN) {
      std::uint8_t drain[64];
      while (::read(wake_fds_[0], drain, sizeof drain) > 0) {
      }
    }
    // Changes asked for before these bytes arrived apply to them.
    RunDue_locked(Clock::now());
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        ReadLine_locked(line_of[i]);
      } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        FailLine_locked(line_of[i]);
      }
    }
    RunDue_locked(Clock::now());
    // Every line with frames waiting is tried, not only those that polled writable: a write
    // that finds no room costs one call, and a wake-up the line did not give costs no frame.
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < lines_.size(); ++i) Pump_locked(static_cast<int>(i), now);
  }
}

void Simulator::ReadLine_locked(int index) {
  Line& line = lines_[static_cast<std::size_t>(index)];
  const bool is_port = index < port_count_;
  std::uint8_t buffer[512];
  const ssize_t n = ::read(line.fd, buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) FailLine_locked(index);
    return;
  }
  if (line.capture_in != nullptr)
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), line.capture_in);
  for (ssize_t i = 0; i < n; ++i) {
    switch (line.parser.Feed(buffer[i])) {
      case FrameParser::Result::kNone:
        break;
      case FrameParser::Result::kDiscarded:
        if (is_port) ++stats_.damaged_from_host;
        break;
      case FrameParser::Result::kDelivered: {
        const Payload& p = line.parser.payload();
        if (p[5] > kMaxFrameData) {
          if (is_port) ++stats_.damaged_from_host;
          break;
        }
        CanFrame frame;
        IdentifierField field;
        std::copy_n(p.begin(), field.size(), field.begin());
        frame.id = UnpackIdentifier(field);
        frame.length = p[5];
        std::copy_n(p.begin() + 6, frame.length, frame.data.begin());
        FromLine_locked(index, frame);
        break;
      }
    }
  }
}

void Simulator::FromLine_locked(int index, const CanFrame& frame) {
  const Clock::time_point now = Clock::now();
  if (index >= port_count_) {
    ScheduleBus_locked(frame, index == port_count_ ? kOriginTpReceiver : kOriginTpSender, now);
    return;
  }
  ++stats_.frames_from_host;
  Fault& fault = faults_[static_cast<int>(Direction::kFromHost)];
  if (silent_) {
    ++stats_.dropped_by_fault;
    return;
  }
  if (fault.drop > 0) {
    --fault.drop;
    ++stats_.dropped_by_fault;
    return;
  }
  if (fault.corrupt > 0) {
    --fault.corrupt;
    ++stats_.damaged_from_host;
    return;
  }
  Clock::time_point ready = now;
  if (options_.pace) {
    Line& line = lines_[static_cast<std::size_t>(index)];
    line.rx_free = std::max(now, line.rx_free) + SerialTime(ConverterPeer::Encode(frame).size());
    ready = line.rx_free;
  }
  ready += std::chrono::milliseconds(fault.delay_ms);
  ScheduleBus_locked(frame, index, ready);
}

void Simulator::ScheduleBus_locked(const CanFrame& frame, int origin, Clock::time_point ready) {
  Clock::time_point at = ready;
  if (options_.pace) {
    at = std::max(ready, bus_free_) + BusTime(frame);
    bus_free_ = at;
  }
  events_.emplace(at, Event{Event::Kind::kBus, frame, origin, false, {}});
}

void Simulator::ScheduleWrite_locked(int index, const CanFrame& frame, Clock::time_point ready,
                                     bool corrupt) {
  // Pacing is applied on the line itself (Pump_locked), where a frame takes its time on the
  // wire after the frames queued before it.
  events_.emplace(ready, Event{Event::Kind::kWrite, frame, index, corrupt, {}});
}

void Simulator::RunDue_locked(Clock::time_point now) {
  while (!events_.empty() && events_.begin()->first <= now) {
    const Clock::time_point at = events_.begin()->first;
    const Event event = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    switch (event.kind) {
      case Event::Kind::kBus:
        OnBus_locked(event.frame, event.origin, at);
        break;
      case Event::Kind::kWrite:
        QueueWrite_locked(event.origin, event.frame, event.corrupt, at);
        break;
      case Event::Kind::kChange:
        event.change();
        break;
    }
  }
}

void Simulator::OnBus_locked(const CanFrame& frame, int origin, Clock::time_point on_bus) {
  const Clock::time_point now = Clock::now();
  // Stamped with the time the frame was on the simulated bus, not the time this thread got
  // round to it: a pass that runs late must not squeeze the frames together in the trace and
  // the logs, where no bus could carry them that close.
  const auto late = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      now > on_bus ? now - on_bus : Clock::duration::zero());
  BusEvent traced{next_seq_++, std::chrono::system_clock::now() - late, frame, OriginName(origin)};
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

  // The converters pass the frame to their hosts.
  const bool refused = RefuseSharedTransfer_locked(frame, origin, now);
  Fault& fault = faults_[static_cast<int>(Direction::kToHost)];
  for (int port = 0; port < port_count_; ++port) {
    if (port == origin || refused) continue;
    if (origin <= kOriginConverter && port != kOriginConverter - 1 - origin) continue;
    if (silent_ || fault.drop > 0) {
      if (!silent_) --fault.drop;
      ++stats_.dropped_by_fault;
      continue;
    }
    const bool corrupt = fault.corrupt > 0;
    if (corrupt) --fault.corrupt;
    ScheduleWrite_locked(port, frame, now + std::chrono::milliseconds(fault.delay_ms), corrupt);
  }

  // The simple nodes answer at once.
  std::vector<CanFrame> answers;
  if (origin != kOriginResponder) {
    responder_.OnFrame(frame, answers);
    for (const CanFrame& a : answers) ScheduleBus_locked(a, kOriginResponder, now);
    answers.clear();
  }
  if (origin != kOriginClaimer) {
    claimer_.OnFrame(frame, answers);
    for (const CanFrame& a : answers) ScheduleBus_locked(a, kOriginClaimer, now);
  }

  // A request to the sender node is answered with a multipacket message.
  if (origin != kOriginTpSender && frame.id.pf == kPfProprietaryA &&
      frame.id.ps == options_.tp_sender_address) {
    std::vector<std::uint8_t> reply(options_.tp_reply_size);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i - 2);
    reply[0] = frame.length > 0 ? frame.data[0] : 0;
    reply[1] = frame.length > 1 ? frame.data[1] : 0;
    tp_sender_->Send(std::move(reply));
  }

  // Transport frames for the multipacket nodes go down their private links.
  if ((frame.id.pf == kPfTpConnection || frame.id.pf == kPfTpData)) {
    if (frame.id.ps == tp_receiver_->address() && origin != kOriginTpReceiver) {
      ScheduleWrite_locked(port_count_, frame, now, false);
    }
    if (frame.id.ps == tp_sender_->address() && origin != kOriginTpSender) {
      ScheduleWrite_locked(port_count_ + 1, frame, now, false);
    }
  }
}

void Simulator::QueueWrite_locked(int index, const CanFrame& frame, bool corrupt,
                                  Clock::time_point ready) {
  Line& line = lines_[static_cast<std::size_t>(index)];
  std::vector<std::uint8_t> bytes = ConverterPeer::Encode(frame);
  if (corrupt) FlipOneBit(bytes);
  if (line.failed || line.out.size() >= kMaxWaitingFrames) {
    ++stats_.frames_lost;
    stats_.bytes_lost += bytes.size();
    return;
  }
  Outgoing o;
  std::copy(bytes.begin(), bytes.end(), o.bytes.begin());
  o.size = static_cast<std::uint8_t>(bytes.size());
  o.ready = ready;
  if (line.out.empty()) line.next_due = std::max(o.ready, line.wire_free) + SerialTime(o.size);
  line.out.push_back(o);
  stats_.most_waiting = std::max<std::uint64_t>(stats_.most_waiting, line.out.size());
}

void Simulator::Pump_locked(int index, Clock::time_point now) {
  Line& line = lines_[static_cast<std::size_t>(index)];
  while (!line.out.empty() && !line.failed) {
    Outgoing& head = line.out.front();
    // With pacing a frame is handed over once its last byte has crossed the wire, as the
    // converter would; the next frame's time starts when this one has gone.
    if (line.paced && !head.waited_for_room && line.out_written == 0 && now < line.next_due) {
      return;
    }
    const std::size_t left = head.size - line.out_written;
    const ssize_t n = ::write(line.fd, head.bytes.data() + line.out_written, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The reader has not made room: wait for it (Run polls for room), keeping the order.
      if (!head.waited_for_room) ++stats_.line_full;
      head.waited_for_room = true;
      return;
    }
    if (n <= 0) {
      FailLine_locked(index);
      return;
    }
    if (line.capture_out != nullptr) {
      std::fwrite(head.bytes.data() + line.out_written, 1, static_cast<std::size_t>(n),
                  line.capture_out);
    }
    line.out_written += static_cast<std::size_t>(n);
    if (line.out_written < head.size) {
      if (!head.waited_for_room) ++stats_.line_full;
      head.waited_for_room = true;
      continue;
    }
    // A frame that waited for room left the wire when the line took its last byte; one on
    // time left it when its serial time had passed, however late this thread woke.
    line.wire_free = head.waited_for_room || !line.paced ? now : line.next_due;
    line.out_written = 0;
    line.out.pop_front();
    if (index < port_count_) ++stats_.frames_to_host;
    if (!line.out.empty()) {
      const Outgoing& next = line.out.front();
      line.next_due = std::max(next.ready, line.wire_free) + SerialTime(next.size);
    } else {
      // Waiters on the simulator (WaitUntil) see a drained line at once.
      ++version_;
      changed_.notify_all();
    }
  }
}

void Simulator::FailLine_locked(int index) {
  Line& line = lines_[static_cast<std::size_t>(index)];
  line.failed = true;
  DropWaiting_locked(line);
}

void Simulator::DropWaiting_locked(Line& line) {
  for (const Outgoing& o : line.out) {
    ++stats_.frames_lost;
    stats_.bytes_lost += o.size;
  }
  // Bytes of the first frame that the line already took are not lost.
  if (!line.out.empty()) stats_.bytes_lost -= line.out_written;
  line.out.clear();
  line.out_written = 0;
}

Simulator::Clock::duration Simulator::SerialTime(std::size_t bytes) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      static_cast<std::int64_t>(bytes) * kBitsPerSerialByte * 1'000'000'000 / options_.baud));
}

Simulator::Clock::duration Simulator::BusTime(const CanFrame& frame) const {
  const std::int64_t bits = kExtendedFrameBits + 8 * std::int64_t{frame.length};
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(bits * 1'000'000'000 / kBusBitRate));
}

std::string Simulator::OriginName(int origin) const {
  switch (origin) {
    case kOriginResponder:
      return "responder";
    case kOriginClaimer:
      return "claimer";
    case kOriginTpReceiver:
      return "tp-receiver";
    case kOriginTpSender:
      return "tp-sender";
    case kOriginInjected:
      return "injected";
    default:
      if (origin <= kOriginConverter) return "converter";
      return origin == 0 ? "host" : "host" + std::to_string(origin);
  }
}

void Simulator::Inject(const CanFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ScheduleBus_locked(frame, kOriginInjected, Clock::now());
  }
  Wake();
}

std::vector<BusEvent> Simulator::TraceSince(std::uint64_t seq) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BusEvent> out;
  for (const BusEvent& e : trace_) {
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

bool Simulator::RefuseSharedTransfer_locked(const CanFrame& frame, int origin,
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
  const int receivers = port_count_ - (origin >= 0 ? 1 : 0);
  if (receivers < 2) return false;
  // TP.CM Abort, reason 1 (already in a session): the connection cannot be set up.
  const CanFrame abort = CanFrame::Make(
      kPfTpConnection, frame.id.sa, to,
      {kTpCmAbort, 1, 0xFF, 0xFF, 0xFF, frame.data[5], frame.data[6], frame.data[7]});
  const bool from_host = origin >= 0 && origin < port_count_;
  ScheduleBus_locked(abort, from_host ? kOriginConverter - 1 - origin : kOriginConverter, now);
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

void Simulator::SetTap(std::function<void(const BusEvent&)> tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  tap_ = std::move(tap);
}

SimulatorStats Simulator::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  SimulatorStats s = stats_;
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
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const std::uint64_t seen = version_;
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(kMaxPollMs)),
                        [&] { return version_ != seen; });
  }
  return done();
}

void Simulator::Change(std::function<void()> change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Event e{Event::Kind::kChange, CanFrame{}, 0, false, std::move(change)};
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
    faults_[0] = Fault{};
    faults_[1] = Fault{};
    silent_ = false;
  });
}

void Simulator::Claim() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ScheduleBus_locked(claimer_.ClaimFrame(), kOriginClaimer, Clock::now());
  }
  Wake();
}

std::uint8_t Simulator::claimer_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimer_.address();
}

void Simulator::SetTpReceiveMode(TpReceiverPeer::Mode mode, int hold_ms) {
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
