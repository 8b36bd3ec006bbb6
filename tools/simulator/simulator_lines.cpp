// The serial lines the simulator plays: the converter ports and the multipacket nodes' private
// links. Bytes read become frames for the bus; frames due on a line are queued, paced and
// written as the line takes them. Every function here runs with the simulator's lock held
// (on its thread, but for OpenLines and CloseLines, which run before and after it).

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/baud_rates.h"
#include "tools/simulator/simulator.h"

namespace zrccc::tools {
namespace {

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
    ScheduleBus_locked(frame,
                       BusOrigin::Node(index == port_count_ ? BusOrigin::Kind::kTpReceiver
                                                            : BusOrigin::Kind::kTpSender),
                       now);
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
  Line& line = lines_[static_cast<std::size_t>(index)];
  Clock::time_point ready = now;
  if (options_.pace) {
    line.rx_free = std::max(now, line.rx_free) + SerialTime(ConverterPeer::Encode(frame).size());
    ready = line.rx_free;
  }
  ready = std::max(ready + std::chrono::milliseconds(fault.delay_ms), line.last_to_bus);
  line.last_to_bus = ready;
  ScheduleBus_locked(frame, BusOrigin::Host(index), ready);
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

}  // namespace zrccc::tools
