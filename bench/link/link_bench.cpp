// The link, end to end: the exported class (the shipped shared library, through
// <zrccc/zrccc.h> alone) against a plain loop doing the same work on the same kind of
// pseudo-terminal, in the same run, library and plain alternating over several rounds.
//
//   cmake --preset release && cmake --build --preset release -j2
//   build/release/bench/link/zrccc_link_bench                  # every figure, 5 rounds, < 3 min
//   build/release/bench/link/zrccc_link_bench --only receive,send --rounds 3 --frames 20000
//   build/release/bench/link/zrccc_link_bench --paced-seconds 60 --only paced --json out.json
//   build/release/bench/link/zrccc_link_bench --help
//
// Figures (each printed as library, plain and library/plain: median (min-max) over rounds):
//   1 receive   the converter side writes N single frames as fast as the line takes them
//               (waiting for room, never dropping); the host reads with ZRCCC_ReadMsgQueue.
//               Frames/s and CPU-seconds per 100k frames of the receiving side (the library's
//               threads and the host's thread, from /proc/self/task/*/schedstat). Plain: the
//               host reads the device 4 KiB at a time, parses with FrameParser and builds the
//               host message itself.
//   2 send      the host writes N single-frame messages with ZRCCC_WriteMsgQueue; the
//               converter side reads and parses them. Plain: one write() per encoded frame.
//   3 latency   one frame at a time, p50 and p99, converter -> host (master write to
//               ReadMsgQueue returning it) and host -> converter (WriteMsgQueue to the frame
//               parsed on the master side). Plain: the same through a pty, reader in poll.
//   4 tp510     a 510-byte message (74 packets) written, to the EOMA written by a transport
//               node on the converter side (tools/tpnode: one CTS for all packets, then EOMA).
//               Plain: RTS, wait for the CTS, 74 packets, wait for the EOMA.
//   5 idle      the library open, no traffic: the share of one processor its threads use and
//               their wake-ups (context switches) per second. Plain: a thread in poll.
//   6 alloc     heap allocations per frame during the steady state of the receive and send
//               runs (operator new replaced in this program; the converter side not counted).
//   7 paced     the simulator (tools/simulator) with paced lines at 115200 and 921600 Bd and a
//               250 kbit/s bus; frames injected on the bus at the rate the line carries for T
//               seconds: frames/s reaching the host, % of what the line carried, frames lost.
//
// Every frame carries its sequence number; every run checks that each arrived once, byte for
// byte and in order, and the integrity table counts lost, doubled, reordered and damaged
// frames, and those a time cap cut off. Each library run stops at a time cap (--cap) and
// reports what was done by then, so that a slow library keeps the run short and a fast one
// still moves its N frames. Run by hand; not a test.

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/link/probes.h"
#include "serial/codec.h"
#include "tools/converter_peer/converter_peer.h"
#include "tools/pty/pty_pair.h"
#include "tools/simulator/simulator.h"
#include "tools/tpnode/tp_node.h"
#include "zrccc/zrccc.h"

namespace zrccc::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using tools::CanFrame;

// ---- What the runs exchange.

constexpr std::uint8_t kHost = 0x00;    // the library's own address after Open
constexpr std::uint8_t kNode = 0x26;    // the node on the bus the single frames come from / go to
constexpr std::uint8_t kTpNode = 0x30;  // the transport node that takes the 510-byte messages
constexpr std::uint8_t kPriority = 6;
constexpr std::uint8_t kPfProprietaryA = 0xEF;
constexpr std::uint8_t kPfTpCm = 0xEC;
constexpr std::uint8_t kPfTpDt = 0xEB;
constexpr unsigned char kTxQueueCount = 64;
constexpr unsigned char kRxQueueCount = 64;
constexpr std::uint32_t kQueueTimeout = 258;
constexpr int kReadWaitMs = 100;                  // one ZRCCC_ReadMsgQueue or poll
constexpr auto kQuiet = std::chrono::seconds(1);  // nothing more is coming
constexpr std::size_t kLongData = 510;            // the largest long message
constexpr std::size_t kTpBytes = kLongData + 2;
constexpr std::uint8_t kTpPackets = (kTpBytes + 6) / 7;  // 74

/// The eight data bytes of frame `seq`: command, subcommand, the sequence number (LE), and two
/// bytes that depend on it, so that any byte out of place shows.
std::array<std::uint8_t, 8> FrameData(std::uint32_t seq) {
  const auto b = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
  const std::uint8_t sub = b(seq * 151u + 17u);
  const std::uint8_t mix = b((seq >> 5) ^ 0xA5u);
  return {0x07, sub, b(seq), b(seq >> 8), b(seq >> 16), b(seq >> 24), mix, b(sub + mix + seq)};
}

Payload MakePayload(std::uint8_t pf, std::uint8_t ps, std::uint8_t sa,
                    const std::array<std::uint8_t, 8>& data, std::uint8_t length = 8) {
  Payload p{};
  const IdentifierField id = PackIdentifier(IdentifierFields{kPriority, 0, 0, pf, ps, sa});
  std::copy(id.begin(), id.end(), p.begin());
  p[4] = kPayloadMarker;
  p[5] = length;
  std::copy(data.begin(), data.end(), p.begin() + 6);
  return p;
}

/// Frame `seq` from the node to the host.
Payload ToHostPayload(std::uint32_t seq) {
  return MakePayload(kPfProprietaryA, kHost, kNode, FrameData(seq));
}

CanFrame ToHostFrame(std::uint32_t seq) {
  const auto d = FrameData(seq);
  return CanFrame::Make(kPfProprietaryA, kHost, kNode,
                        {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]}, kPriority);
}

/// Host message `seq` for the node: it crosses as one frame carrying FrameData(seq).
zrccc_host_comms_object HostMessage(std::uint32_t seq) {
  const auto d = FrameData(seq);
  zrccc_host_comms_object m{};
  m.command = d[0];
  m.subcommand = d[1];
  m.address = kNode;
  m.length = 6;
  std::copy(d.begin() + 2, d.end(), m.data);
  return m;
}

/// The sequence number of a message the host received; true when every byte is as sent.
bool CheckHostMessage(const zrccc_host_comms_object& m, std::uint32_t* seq) {
  *seq = static_cast<std::uint32_t>(m.data[0]) | static_cast<std::uint32_t>(m.data[1]) << 8 |
         static_cast<std::uint32_t>(m.data[2]) << 16 | static_cast<std::uint32_t>(m.data[3]) << 24;
  const auto d = FrameData(*seq);
  return m.code == 0 && m.address == kNode && m.length == 6 && m.command == d[0] &&
         m.subcommand == d[1] && std::equal(d.begin() + 2, d.end(), m.data);
}

/// The plain host's own conversion of a delivered payload into a host message.
bool PayloadToHostMessage(const Payload& p, zrccc_host_comms_object& m) {
  if (p[5] < 2 || p[5] > 8) return false;
  IdentifierField field;
  std::copy_n(p.begin(), field.size(), field.begin());
  const IdentifierFields id = UnpackIdentifier(field);
  m.code = 0;
  m.command = id.pf == 0xEE ? 0x85 : p[6];
  m.subcommand = p[7];
  m.address = id.sa;
  m.length = static_cast<std::uint16_t>(p[5] - 2);
  std::copy_n(p.begin() + 8, p[5] - 2, m.data);
  return true;
}

/// The sequence number of a frame the host sent; true when every byte is as it should be.
bool CheckFromHostPayload(const Payload& p, std::uint32_t* seq) {
  *seq = static_cast<std::uint32_t>(p[8]) | static_cast<std::uint32_t>(p[9]) << 8 |
         static_cast<std::uint32_t>(p[10]) << 16 | static_cast<std::uint32_t>(p[11]) << 24;
  const Payload want = MakePayload(kPfProprietaryA, kNode, kHost, FrameData(*seq));
  // Byte 4 is not significant to a receiver (any value is delivered).
  return std::equal(want.begin(), want.begin() + 4, p.begin()) &&
         std::equal(want.begin() + 5, want.end(), p.begin() + 5);
}

/// One encoded frame.
struct Wire {
  std::array<std::uint8_t, kMaxFrameSize> bytes{};
  std::size_t size = 0;
};
Wire Encode(const Payload& p) {
  Wire w;
  w.size = EncodeFrame(p, w.bytes);
  return w;
}

/// Writes all bytes to a non-blocking descriptor, waiting in poll for room.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, kReadWaitMs);
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

int OpenDevice(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

/// Frames from a descriptor, one at a time, with the bytes past a frame kept for the next.
class FrameSource {
 public:
  explicit FrameSource(int fd) : fd_(fd) {}
  /// The next good payload before `deadline`; nothing when none came.
  std::optional<Payload> Next(Clock::time_point deadline) {
    for (;;) {
      while (pos_ < len_) {
        if (parser_.Feed(buffer_[pos_++]) == FrameParser::Result::kDelivered) {
          return parser_.payload();
        }
      }
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_;
  FrameParser parser_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// ---- Checking what arrived.

struct Integrity {
  std::uint64_t checked = 0;    // frames or messages received
  std::uint64_t lost = 0;       // never arrived (a later one did, or the run ended complete)
  std::uint64_t doubled = 0;    // arrived more than once
  std::uint64_t reordered = 0;  // arrived after a later one
  std::uint64_t damaged = 0;    // bytes not as sent, or nothing of the run at all
  std::uint64_t cut = 0;        // sent, not arrived when a time cap ended the run
  std::uint64_t reports = 0;    // watchdog reports (a library thread failed or a transfer did)
  std::uint64_t errors = 0;     // a call failed or a wait ran out
  Integrity& operator+=(const Integrity& o) {
    checked += o.checked;
    lost += o.lost;
    doubled += o.doubled;
    reordered += o.reordered;
    damaged += o.damaged;
    cut += o.cut;
    reports += o.reports;
    errors += o.errors;
    return *this;
  }
  bool clean() const { return lost + doubled + reordered + damaged + reports + errors == 0; }
};

/// Sequence numbers 0 to n - 1, each expected once and in order. Allocates only when made.
class SeqCheck {
 public:
  explicit SeqCheck(std::size_t n) : seen_(n, 0) {}
  void Take(std::uint32_t seq, bool exact) {
    ++out_.checked;
    if (seq >= seen_.size()) {
      ++out_.damaged;
      return;
    }
    if (!exact) ++out_.damaged;
    if (seen_[seq] != 0) {
      ++out_.doubled;
      return;
    }
    seen_[seq] = 1;
    ++distinct_;
    if (any_ && seq < highest_) ++out_.reordered;
    if (!any_ || seq > highest_) highest_ = seq;
    any_ = true;
  }
  void Damaged() {
    ++out_.checked;
    ++out_.damaged;
  }
  Integrity& counts() { return out_; }
  /// `sent` frames went out; `complete`: the run waited for all of them, so a frame missing
  /// at the end is lost rather than cut off by the time cap.
  Integrity Finish(std::uint64_t sent, bool complete) const {
    Integrity r = out_;
    const std::uint64_t reached = any_ ? std::uint64_t{highest_} + 1 : 0;
    r.lost = reached - distinct_;
    const std::uint64_t tail = sent > reached ? sent - reached : 0;
    (complete ? r.lost : r.cut) += tail;
    return r;
  }

 private:
  std::vector<std::uint8_t> seen_;
  std::uint64_t distinct_ = 0;
  std::uint32_t highest_ = 0;
  bool any_ = false;
  Integrity out_;
};

// ---- The library side: the exported class and the threads it started.

class LibraryLink {
 public:
  LibraryLink() = default;
  ~LibraryLink() { Close(); }
  LibraryLink(const LibraryLink&) = delete;
  LibraryLink& operator=(const LibraryLink&) = delete;

  /// Opens the library on `device`; its threads are those that appeared during Open.
  bool Open(const std::string& device, unsigned long baud) {
    Close();
    link_ = std::make_unique<ZURIvaDozidevidOvero>(device.c_str());
    const std::vector<pid_t> before = TaskIds();
    unsigned char own = 0, filter = 0;
    const std::uint32_t rc =
        link_->ZRCCC_Open(nullptr, baud, kTxQueueCount, kRxQueueCount, &own, &filter);
    threads_ = NewTasks(before, TaskIds());
    if (rc != 0) {
      std::fprintf(stderr, "ZRCCC_Open on %s failed: %s\n", device.c_str(),
                   Describe(rc, true).c_str());
      return false;
    }
    open_ = true;
    return true;
  }
  void Close() {
    if (open_) link_->ZRCCC_Close();
    open_ = false;
  }
  /// Only after Open.
  ZURIvaDozidevidOvero& link() { return *link_; }
  const std::vector<pid_t>& threads() const { return threads_; }
  /// The library's threads and the calling (host) thread.
  std::vector<pid_t> ReceivingThreads() const {
    std::vector<pid_t> all = threads_;
    all.push_back(ThreadId());
    return all;
  }

  std::string Describe(std::uint32_t code, bool api) {
    zrccc_return_code_object texts{};
    link_->ZRCCC_GetReturnCode(api ? 1 : 0, code, &texts);
    return std::to_string(code) + " (" + texts.thread_text + " | " + texts.error_text + " | " +
           texts.detail_text + ")";
  }
  /// Counts a watchdog report, printing the first few.
  void Report(const zrccc_host_comms_object& m, Integrity& counts) {
    if (++counts.reports <= 3) {
      std::fprintf(stderr, "  library report: %s\n", Describe(m.code, false).c_str());
    }
  }

 private:
  std::unique_ptr<ZURIvaDozidevidOvero> link_;  // made on the device Open is given
  std::vector<pid_t> threads_;
  bool open_ = false;
};

/// Where the libzrccc the process loaded lives.
std::string LoadedLibrary() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libzrccc.so") != nullptr) {
          *static_cast<std::string*>(out) = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &found);
  return found.empty() ? "(libzrccc.so not loaded!)" : found;
}

// ---- Options.

enum class Side : std::uint8_t { kLibrary, kPlain };
const char* SideName(Side s) {
  return s == Side::kLibrary ? "library" : "plain";
}

struct Options {
  int rounds = 5;
  std::vector<std::string> only;  // empty: every figure
  std::uint32_t frames = 100'000;
  double cap_s = 2.5;  // time cap of one receive or send run
  std::uint32_t latency_samples = 2000;
  double latency_cap_s = 1.5;  // per direction
  std::uint32_t tp_messages = 200;
  double tp_cap_s = 1.5;
  double idle_s = 2.0;
  double paced_s = 5.0;
  int paced_rounds = 2;
  std::vector<std::uint32_t> paced_bauds = {115200, 921600};
  std::string json_path;
  bool quiet = false;

  bool Wants(const std::string& figure) const {
    return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
  }
};

const char* const kFigures[] = {"receive", "send", "latency", "tp510", "idle", "paced"};

void Progress(const Options& o, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Progress(const Options& o, const char* format, ...) {
  if (o.quiet) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

// ---- Results: per metric, one value per round and side.

struct Metric {
  std::string key;
  std::string label;
  std::string unit;
  std::vector<double> library, plain;
};

class Results {
 public:
  void Add(const std::string& key, const std::string& label, const std::string& unit, Side side,
           double value) {
    Metric& m = Find(key, label, unit);
    (side == Side::kLibrary ? m.library : m.plain).push_back(value);
  }
  void AddIntegrity(const std::string& figure, Side side, const Integrity& i) {
    auto& entry = integrity_[figure];
    (side == Side::kLibrary ? entry.first : entry.second) += i;
    if (std::find(figures_.begin(), figures_.end(), figure) == figures_.end())
      figures_.push_back(figure);
  }
  /// In figure order (each label starts with its figure's number), then in order of adding.
  std::vector<Metric> metrics() const {
    std::vector<Metric> sorted = metrics_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Metric& a, const Metric& b) { return a.label[0] < b.label[0]; });
    return sorted;
  }
  const std::vector<std::string>& figures() const { return figures_; }
  const std::pair<Integrity, Integrity>& integrity(const std::string& f) const {
    return integrity_.at(f);
  }

 private:
  Metric& Find(const std::string& key, const std::string& label, const std::string& unit) {
    for (Metric& m : metrics_) {
      if (m.key == key) return m;
    }
    metrics_.push_back(Metric{key, label, unit, {}, {}});
    return metrics_.back();
  }
  std::vector<Metric> metrics_;
  std::map<std::string, std::pair<Integrity, Integrity>> integrity_;
  std::vector<std::string> figures_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const double at = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const auto hi = static_cast<std::size_t>(std::ceil(at));
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// ---- Figures 1, 2 and 6: throughput one way, with CPU and allocations.

struct Throughput {
  double frames_per_s = 0;
  double cpu_s_per_100k = 0;
  double allocs_per_frame = std::nan("");  // nan: too few frames for a steady-state window
  bool capped = false;
  Integrity integrity;
};

/// The steady-state window for counting allocations opens after this many frames.
std::uint64_t WarmUp(std::uint64_t n) {
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(n / 10, 500));
}

/// The converter side of a receive run: writes the frames as fast as the line takes them,
/// waiting in poll for room, never dropping.
class StreamWriter {
 public:
  StreamWriter(int fd, std::uint32_t frames) : fd_(fd) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const Wire w = Encode(ToHostPayload(i));
      stream_.insert(stream_.end(), w.bytes.begin(), w.bytes.begin() + static_cast<long>(w.size));
      ends_.push_back(stream_.size());
    }
  }
  ~StreamWriter() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  /// Frames whose last byte was written; after Stop.
  std::uint64_t frames_written() const {
    return static_cast<std::uint64_t>(std::upper_bound(ends_.begin(), ends_.end(), written_) -
                                      ends_.begin());
  }

 private:
  void Run() {
    UncountThisThread();
    std::size_t pos = 0;
    while (!stop_.load(std::memory_order_relaxed) && pos < stream_.size()) {
      const std::size_t chunk = std::min<std::size_t>(stream_.size() - pos, 65536);
      const ssize_t n = ::write(fd_, stream_.data() + pos, chunk);
      if (n > 0) {
        pos += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 5);  // short: a missed wake-up costs 5 ms, not the run
      } else if (!(n < 0 && errno == EINTR)) {
        std::fprintf(stderr, "  converter write failed: %s\n", std::strerror(errno));
        break;
      }
    }
    written_ = pos;
    done_.store(true);
  }

  int fd_;
  std::vector<std::uint8_t> stream_;
  std::vector<std::size_t> ends_;
  std::size_t written_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

/// Opens the side under test on `device`: the library, or the plain host's own descriptor
/// (*host_fd). False when the library did not open.
bool OpenSide(Side side, const std::string& device, unsigned long baud, LibraryLink& lib,
              int* host_fd) {
  if (side == Side::kLibrary) return lib.Open(device, baud);
  *host_fd = OpenDevice(device);
  return true;
}

Throughput ReceiveRun(Side side, const Options& o) {
  Throughput r;
  tools::PtyPair pty;
  if (!pty.ok()) {
    ++r.integrity.errors;
    return r;
  }
  LibraryLink lib;
  int host_fd = -1;
  if (!OpenSide(side, pty.slave_path(), 115200, lib, &host_fd)) {
    ++r.integrity.errors;
    return r;
  }
  StreamWriter writer(pty.master_fd(), o.frames);
  SeqCheck check(o.frames);
  const std::vector<pid_t> measured =
      side == Side::kLibrary ? lib.ReceivingThreads() : std::vector<pid_t>{ThreadId()};
  const std::uint64_t warm = WarmUp(o.frames);
  std::uint64_t delivered = 0;
  std::uint64_t allocs_at_warm = 0;

  const ThreadUsage before = UsageOf(measured);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(Seconds(o.cap_s));
  Clock::time_point last = start;
  Clock::time_point now = start;
  auto take = [&](std::uint32_t seq, bool exact) {
    check.Take(seq, exact);
    if (++delivered == warm) allocs_at_warm = Allocations();
  };
  writer.Start();
  if (side == Side::kLibrary) {
    zrccc_host_comms_object m{};
    while (delivered < o.frames) {
      const std::uint32_t rc = lib.link().ZRCCC_ReadMsgQueue(&m, kReadWaitMs);
      now = Clock::now();
      if (rc == 0 && m.code != 0) {
        lib.Report(m, check.counts());
      } else if (rc == 0) {
        std::uint32_t seq = 0;
        const bool exact = CheckHostMessage(m, &seq);
        take(seq, exact);
        last = now;
      } else if (rc != kQueueTimeout) {
        std::fprintf(stderr, "  ZRCCC_ReadMsgQueue: %s\n", lib.Describe(rc, true).c_str());
        ++check.counts().errors;
        break;
      } else if (writer.done() && now - last > kQuiet) {
        break;
      }
      if (now >= deadline) {
        r.capped = true;
        break;
      }
    }
  } else {
    FrameParser parser;
    std::array<std::uint8_t, 4096> buffer{};
    zrccc_host_comms_object m{};
    while (delivered < o.frames) {
      const ssize_t n = ::read(host_fd, buffer.data(), buffer.size());
      now = Clock::now();
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (parser.Feed(buffer[static_cast<std::size_t>(i)]) != FrameParser::Result::kDelivered)
            continue;
          std::uint32_t seq = 0;
          if (PayloadToHostMessage(parser.payload(), m)) {
            const bool exact = CheckHostMessage(m, &seq);
            take(seq, exact);
          } else {
            check.Damaged();
          }
        }
        last = now;
      } else if (n < 0 && errno == EAGAIN) {
        if (writer.done() && now - last > kQuiet) break;
        pollfd pfd{host_fd, POLLIN, 0};
        ::poll(&pfd, 1, kReadWaitMs);
      } else if (!(n < 0 && errno == EINTR)) {
        ++check.counts().errors;
        break;
      }
      if (now >= deadline) {
        r.capped = true;
        break;
      }
    }
  }
  const std::uint64_t allocs_at_end = Allocations();
  const ThreadUsage used = UsageOf(measured) - before;
  writer.Stop();
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);

  const double seconds = Seconds((r.capped ? now : last) - start).count();
  r.frames_per_s = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
  r.cpu_s_per_100k =
      delivered > 0 ? static_cast<double>(used.run_ns) / 1e9 / static_cast<double>(delivered) * 1e5
                    : std::nan("");
  if (delivered > warm) {
    r.allocs_per_frame =
        static_cast<double>(allocs_at_end - allocs_at_warm) / static_cast<double>(delivered - warm);
  }
  r.integrity = check.Finish(writer.frames_written(), !r.capped);
  return r;
}

/// The converter side of a send run: reads and checks the host's frames on the master side.
class FrameReader {
 public:
  FrameReader(int fd, std::uint32_t expected) : fd_(fd), check_(expected) {}
  ~FrameReader() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t frames() const { return frames_.load(); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }
  /// After Stop.
  SeqCheck& check() { return check_; }

 private:
  void Run() {
    UncountThisThread();
    FrameParser parser;
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_.load(std::memory_order_relaxed)) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) {
        pollfd pfd{fd_, POLLIN, 0};
        ::poll(&pfd, 1, 20);
        continue;
      }
      std::uint64_t got = 0;
      for (ssize_t i = 0; i < n; ++i) {
        switch (parser.Feed(buffer[static_cast<std::size_t>(i)])) {
          case FrameParser::Result::kDelivered: {
            std::uint32_t seq = 0;
            const bool exact = CheckFromHostPayload(parser.payload(), &seq);
            check_.Take(seq, exact);
            ++got;
            break;
          }
          case FrameParser::Result::kDiscarded:
            check_.Damaged();
            break;
          case FrameParser::Result::kNone:
            break;
        }
      }
      if (got > 0) {
        last_.store(Clock::now().time_since_epoch().count());
        frames_.fetch_add(got);
      }
    }
  }

  int fd_;
  SeqCheck check_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Throughput SendRun(Side side, const Options& o) {
  Throughput r;
  tools::PtyPair pty;
  if (!pty.ok()) {
    ++r.integrity.errors;
    return r;
  }
  LibraryLink lib;
  int host_fd = -1;
  if (!OpenSide(side, pty.slave_path(), 115200, lib, &host_fd)) {
    ++r.integrity.errors;
    return r;
  }
  FrameReader reader(pty.master_fd(), o.frames);
  const std::vector<pid_t> measured =
      side == Side::kLibrary ? lib.ReceivingThreads() : std::vector<pid_t>{ThreadId()};
  const std::uint64_t warm = WarmUp(o.frames);
  std::uint64_t allocs_at_warm = 0;
  std::uint32_t sent = 0;
  std::uint64_t errors = 0;
  reader.Start();

  const ThreadUsage before = UsageOf(measured);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(Seconds(o.cap_s));
  while (sent < o.frames) {
    zrccc_host_comms_object m = HostMessage(sent);
    if (side == Side::kLibrary) {
      const std::uint32_t rc = lib.link().ZRCCC_WriteMsgQueue(&m, sizeof m, 1000);
      if (rc != 0 && rc != kQueueTimeout) {
        std::fprintf(stderr, "  ZRCCC_WriteMsgQueue: %s\n", lib.Describe(rc, true).c_str());
        ++errors;
        break;
      }
      if (rc == 0) ++sent;
    } else {
      // The plain host: build the frame from the message and write it, one write a frame.
      std::array<std::uint8_t, 8> data{};
      data[0] = m.command;
      data[1] = m.subcommand;
      std::copy_n(m.data, m.length, data.begin() + 2);
      const Wire w = Encode(MakePayload(kPfProprietaryA, m.address, kHost, data,
                                        static_cast<std::uint8_t>(m.length + 2)));
      if (!WriteAll(host_fd, w.bytes.data(), w.size)) {
        ++errors;
        break;
      }
      ++sent;
    }
    if (sent == warm) allocs_at_warm = Allocations();
    if (Clock::now() >= deadline) {
      r.capped = sent < o.frames;
      break;
    }
  }
  const std::uint64_t allocs_at_end = Allocations();
  // What was written still crosses; wait for it, or for a second without a frame.
  Clock::time_point quiet_since = Clock::now();
  std::uint64_t seen = reader.frames();
  while (reader.frames() < sent && Clock::now() - quiet_since < kQuiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (reader.frames() != seen) {
      seen = reader.frames();
      quiet_since = Clock::now();
    }
  }
  const ThreadUsage used = UsageOf(measured) - before;
  reader.Stop();
  if (side == Side::kLibrary) {
    // Anything the library reported meanwhile (a thread that failed).
    zrccc_host_comms_object m{};
    while (lib.link().ZRCCC_ReadMsgQueue(&m, 0) == 0) {
      if (m.code != 0) lib.Report(m, reader.check().counts());
    }
  }
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);

  const std::uint64_t got = reader.frames();
  const double seconds = Seconds(reader.last() - start).count();
  r.frames_per_s = got > 0 && seconds > 0 ? static_cast<double>(got) / seconds : 0;
  r.cpu_s_per_100k = got > 0
                         ? static_cast<double>(used.run_ns) / 1e9 / static_cast<double>(got) * 1e5
                         : std::nan("");
  if (sent > warm) {
    r.allocs_per_frame =
        static_cast<double>(allocs_at_end - allocs_at_warm) / static_cast<double>(sent - warm);
  }
  // Every frame written was waited for: one missing now is lost.
  r.integrity = reader.check().Finish(sent, true);
  r.integrity.errors += errors;
  return r;
}

// ---- Figure 3: latency, one frame at a time.

struct Latency {
  std::vector<double> to_host_us, from_host_us;
  Integrity integrity;
};

Latency LatencyRun(Side side, const Options& o) {
  Latency r;
  constexpr std::uint32_t kWarm = 20;
  tools::PtyPair pty;
  if (!pty.ok()) {
    ++r.integrity.errors;
    return r;
  }
  LibraryLink lib;
  int host_fd = -1;
  if (!OpenSide(side, pty.slave_path(), 115200, lib, &host_fd)) {
    ++r.integrity.errors;
    return r;
  }
  const std::uint32_t n = o.latency_samples + kWarm;
  const auto cap = std::chrono::duration_cast<Clock::duration>(Seconds(o.latency_cap_s));
  r.to_host_us.reserve(n);
  r.from_host_us.reserve(n);
  FrameSource master(pty.master_fd());
  std::optional<FrameSource> host;
  if (host_fd >= 0) host.emplace(host_fd);
  constexpr auto kWait = std::chrono::seconds(1);

  // Converter -> host.
  SeqCheck to_host(n);
  std::uint32_t sent = 0;
  Clock::time_point deadline = Clock::now() + cap;
  for (std::uint32_t i = 0; i < n && Clock::now() < deadline; ++i) {
    const Wire w = Encode(ToHostPayload(i));
    const Clock::time_point t0 = Clock::now();
    if (!WriteAll(pty.master_fd(), w.bytes.data(), w.size)) break;
    ++sent;
    bool got = false;
    zrccc_host_comms_object m{};
    if (side == Side::kLibrary) {
      const std::uint32_t rc = lib.link().ZRCCC_ReadMsgQueue(&m, 1000);
      if (rc == 0 && m.code != 0) lib.Report(m, to_host.counts());
      got = rc == 0 && m.code == 0;
    } else if (std::optional<Payload> p = host->Next(t0 + kWait)) {
      got = PayloadToHostMessage(*p, m);
      if (!got) to_host.Damaged();
    }
    const Clock::time_point t1 = Clock::now();
    if (!got) {
      ++to_host.counts().errors;
      continue;
    }
    std::uint32_t seq = 0;
    const bool exact = CheckHostMessage(m, &seq);
    to_host.Take(seq, exact);
    if (i >= kWarm)
      r.to_host_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  r.integrity += to_host.Finish(sent, true);

  // Host -> converter.
  SeqCheck from_host(n);
  sent = 0;
  deadline = Clock::now() + cap;
  for (std::uint32_t i = 0; i < n && Clock::now() < deadline; ++i) {
    zrccc_host_comms_object m = HostMessage(i);
    const Wire w = Encode(MakePayload(kPfProprietaryA, kNode, kHost, FrameData(i)));
    const Clock::time_point t0 = Clock::now();
    if (side == Side::kLibrary) {
      if (lib.link().ZRCCC_WriteMsgQueue(&m, sizeof m, 1000) != 0) {
        ++from_host.counts().errors;
        break;
      }
    } else if (!WriteAll(host_fd, w.bytes.data(), w.size)) {
      ++from_host.counts().errors;
      break;
    }
    ++sent;
    const std::optional<Payload> p = master.Next(t0 + kWait);
    const Clock::time_point t1 = Clock::now();
    if (!p) {
      ++from_host.counts().errors;
      continue;
    }
    std::uint32_t seq = 0;
    const bool exact = CheckFromHostPayload(*p, &seq);
    from_host.Take(seq, exact);
    if (i >= kWarm)
      r.from_host_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  r.integrity += from_host.Finish(sent, true);
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);
  return r;
}

// ---- Figure 4: the 510-byte message, write to EOMA.

/// The bytes message `i` carries on the bus: command, subcommand, then its 510 data bytes.
std::vector<std::uint8_t> TpMessageBytes(std::uint32_t i) {
  std::vector<std::uint8_t> b(kTpBytes);
  b[0] = 0x07;
  b[1] = static_cast<std::uint8_t>(i);
  for (std::size_t k = 2; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 13 + i * 7);
  return b;
}

/// The converter side: a transport node at kTpNode that takes every transfer (one CTS for all
/// packets, then EOMA) and tells when each ended.
class TpPeer {
 public:
  struct Done {
    Clock::time_point eoma;  // just after the EOMA was written
    bool complete = false;
    std::vector<std::uint8_t> message;
  };
  explicit TpPeer(tools::ConverterPeer& peer) : node_(peer, kTpNode, kHost) {}
  ~TpPeer() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Done> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !done_.empty(); })) return std::nullopt;
    Done d = std::move(done_.front());
    done_.pop_front();
    return d;
  }

 private:
  void Run() {
    UncountThisThread();
    while (!stop_.load()) {
      // 300 ms for the RTS (so Stop is seen soon) and for each packet.
      tools::TpNode::ReceiveResult got = node_.Receive({}, 300);
      if (!got.rts) continue;
      Done d{Clock::now(), got.complete(), std::move(got.message)};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(std::move(d));
      }
      ready_.notify_all();
    }
  }

  tools::TpNode node_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Done> done_;
};

struct TpResult {
  std::vector<double> ms;
  Integrity integrity;
};

/// The plain host's transfer: RTS, wait for the CTS, the packets it asks for, wait for EOMA.
bool PlainTransfer(int fd, FrameSource& from_node, const std::vector<std::uint8_t>& message) {
  const auto size = static_cast<std::uint16_t>(message.size());
  const std::array<std::uint8_t, 8> rts = {0x10,
                                           static_cast<std::uint8_t>(size >> 8),
                                           static_cast<std::uint8_t>(size),
                                           kTpPackets,
                                           0xFF,
                                           0x00,
                                           kPfProprietaryA,
                                           0x00};
  const Wire w = Encode(MakePayload(kPfTpCm, kTpNode, kHost, rts));
  if (!WriteAll(fd, w.bytes.data(), w.size)) return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    const std::optional<Payload> p = from_node.Next(deadline);
    if (!p) return false;
    if ((*p)[5] < 3) continue;
    const std::uint8_t control = (*p)[6];
    if (control == 0x13) return true;  // EOMA
    if (control != 0x11) return false;
    const std::uint8_t count = (*p)[7];
    const std::uint8_t next = (*p)[8];
    for (std::uint8_t k = 0; k < count; ++k) {
      const auto seq = static_cast<std::uint8_t>(next + k);
      std::array<std::uint8_t, 8> dt{};
      dt[0] = seq;
      for (std::size_t j = 0; j < 7; ++j) {
        const std::size_t at = 7u * (seq - 1u) + j;
        dt[1 + j] = at < message.size() ? message[at] : 0xFF;
      }
      const Wire packet = Encode(MakePayload(kPfTpDt, kTpNode, kHost, dt));
      if (!WriteAll(fd, packet.bytes.data(), packet.size)) return false;
    }
  }
}

TpResult TpRun(Side side, const Options& o) {
  TpResult r;
  constexpr std::uint32_t kWarm = 3;
  tools::ConverterPeer peer;
  if (!peer.ok()) {
    ++r.integrity.errors;
    return r;
  }
  LibraryLink lib;
  int host_fd = -1;
  if (!OpenSide(side, peer.device_path(), 115200, lib, &host_fd)) {
    ++r.integrity.errors;
    return r;
  }
  std::optional<FrameSource> host;
  if (host_fd >= 0) host.emplace(host_fd);
  TpPeer node(peer);
  node.Start();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(o.tp_cap_s));
  for (std::uint32_t i = 0; i < o.tp_messages + kWarm && Clock::now() < deadline; ++i) {
    const std::vector<std::uint8_t> bytes = TpMessageBytes(i);
    zrccc_host_comms_object_long m{};
    m.command = bytes[0];
    m.subcommand = bytes[1];
    m.address = kTpNode;
    m.length = static_cast<std::uint16_t>(kLongData);
    std::copy(bytes.begin() + 2, bytes.end(), m.data);
    const Clock::time_point t0 = Clock::now();
    bool sent = false;
    if (side == Side::kLibrary) {
      sent = lib.link().ZRCCC_WriteMsgQueue(&m, sizeof m, 1000) == 0;
    } else {
      sent = PlainTransfer(host_fd, *host, bytes);
    }
    if (!sent) {
      ++r.integrity.errors;
      break;
    }
    const std::optional<TpPeer::Done> done = node.Wait(std::chrono::seconds(3));
    ++r.integrity.checked;
    if (!done) {
      ++r.integrity.lost;
      break;
    }
    if (!done->complete || done->message != bytes) ++r.integrity.damaged;
    if (i >= kWarm)
      r.ms.push_back(std::chrono::duration<double, std::milli>(done->eoma - t0).count());
    if (side == Side::kLibrary) {
      zrccc_host_comms_object report{};
      while (lib.link().ZRCCC_ReadMsgQueue(&report, 0) == 0) {
        if (report.code != 0) lib.Report(report, r.integrity);
      }
    }
  }
  node.Stop();
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);
  return r;
}

// ---- Figure 5: idle.

struct Idle {
  double cpu_percent = 0;
  double wakeups_per_s = 0;
  std::size_t threads = 0;
};

Idle IdleRun(Side side, const Options& o) {
  Idle r;
  tools::PtyPair pty;
  if (!pty.ok()) return r;
  LibraryLink lib;
  std::vector<pid_t> measured;
  int host_fd = -1;
  int wake[2] = {-1, -1};
  std::thread waiter;
  if (side == Side::kLibrary) {
    if (!lib.Open(pty.slave_path(), 115200)) return r;
    measured = lib.threads();
  } else {
    host_fd = OpenDevice(pty.slave_path());
    if (::pipe2(wake, O_CLOEXEC) != 0) return r;
    std::atomic<pid_t> tid{0};
    waiter = std::thread([&] {
      tid.store(ThreadId());
      pollfd fds[2] = {{host_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
      }
    });
    while (tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    measured.push_back(tid.load());
  }
  r.threads = measured.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start
  const ThreadUsage before = UsageOf(measured);
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(Seconds(o.idle_s));
  const ThreadUsage used = UsageOf(measured) - before;
  const double wall = Seconds(Clock::now() - t0).count();
  r.cpu_percent = 100.0 * static_cast<double>(used.run_ns) / 1e9 / wall;
  r.wakeups_per_s = static_cast<double>(used.switches) / wall;
  if (waiter.joinable()) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &b, 1);
    waiter.join();
  }
  for (int fd : {wake[0], wake[1], host_fd}) {
    if (fd >= 0) ::close(fd);
  }
  lib.Close();
  return r;
}

// ---- Figure 7: paced lines through the simulator.

struct Paced {
  double frames_per_s = 0;
  double line_frames_per_s = 0;
  double percent = 0;
  std::uint64_t lost = 0;
  std::uint64_t sim_lost = 0;  // frames the simulator dropped while the run went on
  Integrity integrity;
};

Paced PacedRun(Side side, std::uint32_t baud, const Options& o) {
  Paced r;
  tools::SimulatorOptions so;
  so.pace = true;
  so.baud = baud;
  tools::Simulator sim(so);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "  simulator: %s\n", error.c_str());
    ++r.integrity.errors;
    return r;
  }
  const std::string device = sim.device_paths().at(0);
  LibraryLink lib;
  int host_fd = -1;
  if (!OpenSide(side, device, baud, lib, &host_fd)) {
    ++r.integrity.errors;
    return r;
  }

  // Frame i goes on the bus when frame i - 1 has crossed the slower of the bus and the line.
  const auto window = std::chrono::duration_cast<Clock::duration>(Seconds(o.paced_s));
  std::vector<Clock::duration> period;
  for (Clock::duration total{}; total < window;) {
    const std::size_t bytes = Encode(ToHostPayload(static_cast<std::uint32_t>(period.size()))).size;
    const double serial_s = static_cast<double>(bytes) * 10.0 / baud;
    const double bus_s = (67.0 + 8.0 * 8.0) / 250'000.0;
    period.push_back(
        std::chrono::duration_cast<Clock::duration>(Seconds(std::max(serial_s, bus_s))));
    total += period.back();
  }
  const auto frames = static_cast<std::uint32_t>(period.size());
  std::vector<CanFrame> bus(frames);
  for (std::uint32_t i = 0; i < frames; ++i) bus[i] = ToHostFrame(i);
  std::atomic<std::uint32_t> injected{0};
  std::atomic<bool> injecting{true};
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
  const Clock::time_point end = start + window;
  std::thread injector([&] {
    UncountThisThread();
    Clock::time_point at = start;
    for (std::uint32_t i = 0; i < frames && at < end; ++i) {
      std::this_thread::sleep_until(at);
      sim.Inject(bus[i]);
      injected.store(i + 1);
      at += period[i];
    }
    injecting.store(false);
  });

  SeqCheck check(frames);
  std::uint64_t delivered = 0;
  std::uint64_t in_window = 0;
  Clock::time_point last = Clock::now();
  const Clock::time_point drain_end = end + std::chrono::seconds(2);
  FrameParser parser;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= drain_end) break;
    if (!injecting.load() && delivered >= injected.load()) break;
    if (now >= end && now - last > std::chrono::milliseconds(500)) break;
    zrccc_host_comms_object m{};
    std::uint32_t got = 0;
    if (side == Side::kLibrary) {
      const std::uint32_t rc = lib.link().ZRCCC_ReadMsgQueue(&m, kReadWaitMs);
      if (rc == 0 && m.code != 0) {
        lib.Report(m, check.counts());
      } else if (rc == 0) {
        std::uint32_t seq = 0;
        const bool exact = CheckHostMessage(m, &seq);
        check.Take(seq, exact);
        got = 1;
      } else if (rc != kQueueTimeout) {
        ++check.counts().errors;
        break;
      }
    } else {
      const ssize_t n = ::read(host_fd, buffer.data(), buffer.size());
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (parser.Feed(buffer[static_cast<std::size_t>(i)]) != FrameParser::Result::kDelivered)
            continue;
          std::uint32_t seq = 0;
          if (PayloadToHostMessage(parser.payload(), m)) {
            const bool exact = CheckHostMessage(m, &seq);
            check.Take(seq, exact);
            ++got;
          } else {
            check.Damaged();
          }
        }
      } else {
        pollfd pfd{host_fd, POLLIN, 0};
        ::poll(&pfd, 1, kReadWaitMs);
      }
    }
    if (got > 0) {
      const Clock::time_point t = Clock::now();
      delivered += got;
      if (t <= end) in_window += got;
      last = t;
    }
  }
  injector.join();
  // Before Stop, which drops (and counts) what still waits for the line.
  r.sim_lost = sim.stats().frames_lost;
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);
  sim.Stop();

  const double seconds = Seconds(window).count();
  r.frames_per_s = static_cast<double>(in_window) / seconds;
  r.line_frames_per_s = static_cast<double>(injected.load()) / seconds;
  r.percent = r.line_frames_per_s > 0 ? 100.0 * r.frames_per_s / r.line_frames_per_s : 0;
  r.integrity = check.Finish(injected.load(), false);
  r.lost = r.integrity.lost;
  return r;
}

// ---- Printing.

std::string Number(double v) {
  if (std::isnan(v)) return "-";
  if (std::isinf(v)) return "inf";
  char text[32];
  const double a = std::fabs(v);
  if (a >= 1e6) {
    std::snprintf(text, sizeof text, "%.3gM", v / 1e6);
  } else if (a >= 1e4) {
    std::snprintf(text, sizeof text, "%.3gk", v / 1e3);
  } else if (a >= 100 || v == 0) {
    std::snprintf(text, sizeof text, "%.0f", v);
  } else {
    std::snprintf(text, sizeof text, "%.3g", v);
  }
  return text;
}

std::string Cell(const std::vector<double>& v) {
  std::vector<double> good;
  for (double x : v) {
    if (!std::isnan(x)) good.push_back(x);
  }
  if (good.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(good.begin(), good.end());
  if (good.size() == 1) return Number(good[0]);
  return Number(Percentile(good, 50)) + " (" + Number(*lo) + "-" + Number(*hi) + ")";
}

std::vector<double> Ratios(const Metric& m) {
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(m.library.size(), m.plain.size()); ++i) {
    const double p = m.plain[i];
    r.push_back(p == 0 || std::isnan(p) ? std::nan("") : m.library[i] / p);
  }
  return r;
}

void PrintTable(const Results& results, std::FILE* out) {
  std::size_t label_w = 6, unit_w = 4, lib_w = 7, plain_w = 5;
  for (const Metric& m : results.metrics()) {
    label_w = std::max(label_w, m.label.size());
    unit_w = std::max(unit_w, m.unit.size());
    lib_w = std::max(lib_w, Cell(m.library).size());
    plain_w = std::max(plain_w, Cell(m.plain).size());
  }
  const int lw = static_cast<int>(label_w), uw = static_cast<int>(unit_w),
            bw = static_cast<int>(lib_w), pw = static_cast<int>(plain_w);
  std::fprintf(out, "%-*s  %-*s  %-*s  %-*s  %s\n", lw, "figure", uw, "unit", bw, "library", pw,
               "plain", "library/plain");
  for (const Metric& m : results.metrics()) {
    std::fprintf(out, "%-*s  %-*s  %-*s  %-*s  %s\n", lw, m.label.c_str(), uw, m.unit.c_str(), bw,
                 Cell(m.library).c_str(), pw, Cell(m.plain).c_str(), Cell(Ratios(m)).c_str());
  }
}

void PrintIntegrity(const Results& results, std::FILE* out) {
  std::fprintf(out,
               "\nintegrity, all rounds (every frame checked by its sequence number and bytes):\n"
               "%-13s %-8s %9s %6s %8s %10s %8s %9s %8s %7s\n",
               "figure", "side", "checked", "lost", "doubled", "reordered", "damaged", "cut-off",
               "reports", "errors");
  for (const std::string& f : results.figures()) {
    const auto& [lib, plain] = results.integrity(f);
    for (Side side : {Side::kLibrary, Side::kPlain}) {
      const Integrity& i = side == Side::kLibrary ? lib : plain;
      auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
      std::fprintf(out, "%-13s %-8s %9llu %6llu %8llu %10llu %8llu %9llu %8llu %7llu%s\n",
                   f.c_str(), SideName(side), n(i.checked), n(i.lost), n(i.doubled), n(i.reordered),
                   n(i.damaged), n(i.cut), n(i.reports), n(i.errors),
                   i.clean() ? "" : "   <-- NOT CLEAN");
    }
  }
  std::fprintf(out,
               "lost: never arrived, though a later frame did (or the run waited for every "
               "frame).\n"
               "cut-off: sent but still on its way (pseudo-terminal, simulator or library) when a "
               "time cap or the\n"
               "  paced run's drain ended the run; not counted as lost.\n"
               "reports: watchdog reports from the library; errors: a call failed or the wait for "
               "one frame ran out.\n");
}

std::string JsonNumbers(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    char text[40];
    if (std::isnan(v[i]) || std::isinf(v[i])) {
      std::snprintf(text, sizeof text, "null");
    } else {
      std::snprintf(text, sizeof text, "%.9g", v[i]);
    }
    s += (i > 0 ? ", " : "") + std::string(text);
  }
  return s + "]";
}

bool WriteJson(const Results& results, const Options& o, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(
      f, "{\n  \"rounds\": %d,\n  \"frames\": %u,\n  \"library\": \"%s\",\n  \"metrics\": [\n",
      o.rounds, o.frames, LoadedLibrary().c_str());
  const std::vector<Metric> ms = results.metrics();
  for (std::size_t i = 0; i < ms.size(); ++i) {
    std::fprintf(f,
                 "    {\"key\": \"%s\", \"label\": \"%s\", \"unit\": \"%s\", \"library\": %s, "
                 "\"plain\": %s}%s\n",
                 ms[i].key.c_str(), ms[i].label.c_str(), ms[i].unit.c_str(),
                 JsonNumbers(ms[i].library).c_str(), JsonNumbers(ms[i].plain).c_str(),
                 i + 1 < ms.size() ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"integrity\": {\n");
  const auto& fs = results.figures();
  for (std::size_t k = 0; k < fs.size(); ++k) {
    const auto& [lib, plain] = results.integrity(fs[k]);
    auto one = [](const Integrity& i) {
      char text[320];
      std::snprintf(
          text, sizeof text,
          "{\"checked\": %llu, \"lost\": %llu, \"doubled\": %llu, \"reordered\": %llu, "
          "\"damaged\": %llu, \"cut\": %llu, \"reports\": %llu, \"errors\": %llu}",
          static_cast<unsigned long long>(i.checked), static_cast<unsigned long long>(i.lost),
          static_cast<unsigned long long>(i.doubled), static_cast<unsigned long long>(i.reordered),
          static_cast<unsigned long long>(i.damaged), static_cast<unsigned long long>(i.cut),
          static_cast<unsigned long long>(i.reports), static_cast<unsigned long long>(i.errors));
      return std::string(text);
    };
    std::fprintf(f, "    \"%s\": {\"library\": %s, \"plain\": %s}%s\n", fs[k].c_str(),
                 one(lib).c_str(), one(plain).c_str(), k + 1 < fs.size() ? "," : "");
  }
  std::fprintf(f, "  }\n}\n");
  return std::fclose(f) == 0;
}

// ---- The rounds.

void RunFigure(const std::string& figure, Side side, int round, const Options& o, Results& out) {
  const char* s = SideName(side);
  if (figure == "receive" || figure == "send") {
    const Throughput t = figure == "receive" ? ReceiveRun(side, o) : SendRun(side, o);
    const std::string f = figure;
    const std::string n = figure == "receive" ? "1 " : "2 ";
    out.Add(f + ".fps",
            n + f + ": frames " + (figure == "receive" ? "to the host" : "from the host"),
            "frames/s", side, t.frames_per_s);
    out.Add(f + ".cpu", n + f + ": CPU of the host side", "CPU-s/100k frames", side,
            t.cpu_s_per_100k);
    out.Add(f + ".alloc", "6 " + f + ": heap allocations", "per frame", side, t.allocs_per_frame);
    out.AddIntegrity(f, side, t.integrity);
    Progress(o, "  round %d  %-8s %-7s %10.0f frames/s  %.3f CPU-s/100k  %s allocs/frame%s\n",
             round, figure.c_str(), s, t.frames_per_s, t.cpu_s_per_100k,
             Number(t.allocs_per_frame).c_str(),
             t.capped ? "  (time cap: frames not sent or delivered are cut)" : "");
  } else if (figure == "latency") {
    const Latency l = LatencyRun(side, o);
    out.Add("lat.to.p50", "3 latency converter->host p50", "us", side,
            Percentile(l.to_host_us, 50));
    out.Add("lat.to.p99", "3 latency converter->host p99", "us", side,
            Percentile(l.to_host_us, 99));
    out.Add("lat.from.p50", "3 latency host->converter p50", "us", side,
            Percentile(l.from_host_us, 50));
    out.Add("lat.from.p99", "3 latency host->converter p99", "us", side,
            Percentile(l.from_host_us, 99));
    out.AddIntegrity("latency", side, l.integrity);
    Progress(o,
             "  round %d  latency  %-7s to host p50 %.0f us (%zu samples), from host p50 %.0f us "
             "(%zu)\n",
             round, s, Percentile(l.to_host_us, 50), l.to_host_us.size(),
             Percentile(l.from_host_us, 50), l.from_host_us.size());
  } else if (figure == "tp510") {
    const TpResult t = TpRun(side, o);
    out.Add("tp.p50", "4 510-byte message, write->EOMA p50", "ms", side, Percentile(t.ms, 50));
    out.Add("tp.p99", "4 510-byte message, write->EOMA p99", "ms", side, Percentile(t.ms, 99));
    out.AddIntegrity("tp510", side, t.integrity);
    Progress(o, "  round %d  tp510    %-7s p50 %.2f ms (%zu messages)\n", round, s,
             Percentile(t.ms, 50), t.ms.size());
  } else if (figure == "idle") {
    const Idle i = IdleRun(side, o);
    out.Add("idle.cpu", "5 idle: CPU of its threads", "% of a core", side, i.cpu_percent);
    out.Add("idle.wake", "5 idle: wake-ups", "per s", side, i.wakeups_per_s);
    Progress(o, "  round %d  idle     %-7s %.2f%% of a core, %.1f wake-ups/s (%zu threads)\n",
             round, s, i.cpu_percent, i.wakeups_per_s, i.threads);
  } else if (figure == "paced") {
    for (std::uint32_t baud : o.paced_bauds) {
      const Paced p = PacedRun(side, baud, o);
      const std::string b = std::to_string(baud);
      out.Add("paced." + b + ".fps", "7 paced " + b + " Bd: frames to host", "frames/s", side,
              p.frames_per_s);
      out.Add("paced." + b + ".pct", "7 paced " + b + " Bd: of what the line carried", "%", side,
              p.percent);
      out.Add("paced." + b + ".lost", "7 paced " + b + " Bd: frames lost", "frames", side,
              static_cast<double>(p.lost + p.sim_lost));
      out.AddIntegrity("paced-" + b, side, p.integrity);
      Progress(o,
               "  round %d  paced    %-7s %u Bd: %.0f of %.0f frames/s (%.1f%%), %llu lost, %llu "
               "still queued at the end, simulator dropped %llu\n",
               round, s, baud, p.frames_per_s, p.line_frames_per_s, p.percent,
               static_cast<unsigned long long>(p.lost),
               static_cast<unsigned long long>(p.integrity.cut),
               static_cast<unsigned long long>(p.sim_lost));
    }
  }
}

void Usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: zrccc_link_bench [options]\n"
      "  --rounds N            rounds, library and plain alternating (5)\n"
      "  --only LIST           figures, comma-separated: receive,send,latency,tp510,idle,paced\n"
      "  --frames N            frames per receive and send run (100000)\n"
      "  --cap S               time cap of one receive or send run, seconds (2.5)\n"
      "  --latency-samples N   samples per direction (2000)\n"
      "  --latency-cap S       time cap per direction, seconds (1.5)\n"
      "  --tp-messages N       510-byte messages per run (200)\n"
      "  --tp-cap S            time cap of one 510-byte run, seconds (1.5)\n"
      "  --idle-seconds S      idle window per run (2)\n"
      "  --paced-seconds T     flood time per paced run (5; 60 for a long one)\n"
      "  --paced-rounds N      rounds of the paced figure (2)\n"
      "  --paced-bauds LIST    line rates (115200,921600)\n"
      "  --json PATH           also write every value to PATH\n"
      "  --quiet               no progress lines on standard error\n");
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    }
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    static const char* const kValued[] = {
        "--rounds",       "--only",        "--frames", "--cap",          "--latency-samples",
        "--latency-cap",  "--tp-messages", "--tp-cap", "--idle-seconds", "--paced-seconds",
        "--paced-rounds", "--paced-bauds", "--json"};
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued)) {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return false;
    }
    const std::string v = argv[++i];
    char* end = nullptr;
    const double num = std::strtod(v.c_str(), &end);
    const bool is_num = end != v.c_str() && *end == '\0' && num >= 0;
    auto count = [&](auto& field) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(num);
      return is_num && num >= 1;
    };
    auto secs = [&](double& field) {
      field = num;
      return is_num && num > 0;
    };
    bool ok = true;
    if (a == "--rounds") {
      ok = count(o.rounds);
    } else if (a == "--only") {
      o.only = Split(v);
      for (const std::string& f : o.only) {
        ok = ok && std::find(std::begin(kFigures), std::end(kFigures), f) != std::end(kFigures);
      }
    } else if (a == "--frames") {
      ok = count(o.frames);
    } else if (a == "--cap") {
      ok = secs(o.cap_s);
    } else if (a == "--latency-samples") {
      ok = count(o.latency_samples);
    } else if (a == "--latency-cap") {
      ok = secs(o.latency_cap_s);
    } else if (a == "--tp-messages") {
      ok = count(o.tp_messages);
    } else if (a == "--tp-cap") {
      ok = secs(o.tp_cap_s);
    } else if (a == "--idle-seconds") {
      ok = secs(o.idle_s);
    } else if (a == "--paced-seconds") {
      ok = secs(o.paced_s);
    } else if (a == "--paced-rounds") {
      ok = count(o.paced_rounds);
    } else if (a == "--paced-bauds") {
      o.paced_bauds.clear();
      for (const std::string& b : Split(v)) {
        const unsigned long baud = std::strtoul(b.c_str(), nullptr, 10);
        ok = ok && baud > 0;
        o.paced_bauds.push_back(static_cast<std::uint32_t>(baud));
      }
    } else if (a == "--json") {
      o.json_path = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad value for %s: %s\n", a.c_str(), v.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace zrccc::bench

int main(int argc, char** argv) {
  using namespace zrccc::bench;
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    Usage(stderr);
    return 2;
  }
  Results results;
  const Clock::time_point began = Clock::now();
  for (int round = 1; round <= o.rounds; ++round) {
    Progress(o, "round %d of %d\n", round, o.rounds);
    // Library first in odd rounds, plain first in even ones.
    const Side first = round % 2 == 1 ? Side::kLibrary : Side::kPlain;
    const Side second = first == Side::kLibrary ? Side::kPlain : Side::kLibrary;
    for (const char* f : kFigures) {
      const std::string figure = f;
      if (!o.Wants(figure)) continue;
      if (figure == "paced" && round > o.paced_rounds) continue;
      RunFigure(figure, first, round, o, results);
      RunFigure(figure, second, round, o, results);
    }
  }
  const double took = Seconds(Clock::now() - began).count();

  std::printf(
      "zrccc link benchmark: %d rounds (paced: %d), %u frames per receive/send run "
      "(time cap %.1f s), took %.0f s\n",
      o.rounds, std::min(o.rounds, o.paced_rounds), o.frames, o.cap_s, took);
  std::printf(
      "library: %s (ZURIvaDozidevidOvero through <zrccc/zrccc.h>); plain: the same work "
      "in a loop on the same kind of pseudo-terminal\n",
      LoadedLibrary().c_str());
  std::printf("values: median (min-max) over rounds; library/plain per round\n\n");
  PrintTable(results, stdout);
  PrintIntegrity(results, stdout);
  if (!o.json_path.empty() && !WriteJson(results, o, o.json_path)) {
    std::fprintf(stderr, "cannot write %s\n", o.json_path.c_str());
    return 1;
  }
  return 0;
}
