// Figure 2, send: the host writes N single-frame messages and the converter side reads and
// parses them. The library's host writes with ZRCCC_WriteMsgQueue; the plain host builds each
// frame from the message and writes it, one write() a frame. Frames per second as the
// converter side saw them, CPU of the sending side (the library's threads and the host's
// thread) and allocations per frame.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/common/seq_check.h"
#include "bench/link/figures.h"
#include "bench/link/library_link.h"
#include "bench/link/probes.h"
#include "bench/link/throughput.h"
#include "bench/link/traffic.h"
#include "tools/pty/pty_pair.h"

namespace zrccc::bench {
namespace {

/// The converter side: reads and checks the host's frames on the master side.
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

/// One send run as either host counts it: the loop ends when every frame is written, on a
/// failure, or at the time cap.
struct Sending {
  explicit Sending(const Options& o) : frames(o.frames), warm(WarmUp(o.frames)) {}

  /// The clock starts.
  void Begin(double cap_s) {
    start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(Seconds(cap_s));
  }
  /// After each attempt: true when the time cap ends the run.
  bool Next() {
    if (sent == warm) allocs_at_warm = Allocations();
    if (Clock::now() < deadline) return false;
    capped = sent < frames;
    return true;
  }

  const std::uint32_t frames;
  const std::uint64_t warm;
  std::uint32_t sent = 0;
  std::uint64_t errors = 0;
  std::uint64_t allocs_at_warm = 0;
  Clock::time_point start;
  Clock::time_point deadline;
  bool capped = false;
};

void LibrarySend(LibraryLink& lib, Sending& s) {
  while (s.sent < s.frames) {
    zrccc_host_comms_object m = HostMessage(s.sent);
    const std::uint32_t rc = lib.link().ZRCCC_WriteMsgQueue(&m, sizeof m, 1000);
    if (rc != 0 && rc != kQueueTimeout) {
      std::fprintf(stderr, "  ZRCCC_WriteMsgQueue: %s\n", lib.Describe(rc, true).c_str());
      ++s.errors;
      break;
    }
    if (rc == 0) ++s.sent;
    if (s.Next()) break;
  }
}

void PlainSend(int fd, Sending& s) {
  while (s.sent < s.frames) {
    zrccc_host_comms_object m = HostMessage(s.sent);
    // The plain host: build the frame from the message and write it, one write a frame.
    std::array<std::uint8_t, 8> data{};
    data[0] = m.command;
    data[1] = m.subcommand;
    std::copy_n(m.data, m.length, data.begin() + 2);
    const Wire w = Encode(MakePayload(kPfProprietaryA, m.address, kHost, data,
                                      static_cast<std::uint8_t>(m.length + 2)));
    if (!WriteAll(fd, w.bytes.data(), w.size)) {
      ++s.errors;
      break;
    }
    ++s.sent;
    if (s.Next()) break;
  }
}

Throughput SendRun(Side side, const Options& o) {
  Throughput t;
  tools::PtyPair pty;
  if (!pty.ok()) {
    ++t.integrity.errors;
    return t;
  }
  LibraryLink lib;
  int host_fd = -1;
  if (!OpenSide(side, pty.slave_path(), 115200, lib, &host_fd)) {
    ++t.integrity.errors;
    return t;
  }
  FrameReader reader(pty.master_fd(), o.frames);
  const std::vector<pid_t> measured =
      side == Side::kLibrary ? lib.ReceivingThreads() : std::vector<pid_t>{ThreadId()};
  Sending s(o);
  reader.Start();

  const ThreadUsage before = UsageOf(measured);
  s.Begin(o.cap_s);
  if (side == Side::kLibrary) {
    LibrarySend(lib, s);
  } else {
    PlainSend(host_fd, s);
  }
  const std::uint64_t allocs_at_end = Allocations();
  // What was written still crosses; wait for it, or for a second without a frame.
  Clock::time_point quiet_since = Clock::now();
  std::uint64_t seen = reader.frames();
  while (reader.frames() < s.sent && Clock::now() - quiet_since < kQuiet) {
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

  t.capped = s.capped;
  const std::uint64_t got = reader.frames();
  const double seconds = Seconds(reader.last() - s.start).count();
  t.frames_per_s = got > 0 && seconds > 0 ? static_cast<double>(got) / seconds : 0;
  t.cpu_s_per_100k = got > 0
                         ? static_cast<double>(used.run_ns) / 1e9 / static_cast<double>(got) * 1e5
                         : std::nan("");
  if (s.sent > s.warm) {
    t.allocs_per_frame = static_cast<double>(allocs_at_end - s.allocs_at_warm) /
                         static_cast<double>(s.sent - s.warm);
  }
  // Every frame written was waited for: one missing now is lost.
  t.integrity = reader.check().Finish(s.sent, true);
  t.integrity.errors += s.errors;
  return t;
}

}  // namespace

void RunSend(Side side, int round, const Options& o, Results& out) {
  RecordThroughput("send", SendRun(side, o), side, round, o, out);
}

}  // namespace zrccc::bench
