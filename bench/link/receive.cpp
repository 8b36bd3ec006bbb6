// Figure 1, receive: the converter side writes N single frames as fast as the line takes
// them (waiting for room, never dropping) and the host reads them. The library's host reads
// with ZRCCC_ReadMsgQueue; the plain host reads the device 4 KiB at a time, parses with
// FrameParser and builds the host message itself. Frames per second, CPU of the receiving
// side (the library's threads and the host's thread) and allocations per frame.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

/// The converter side: writes the frames as fast as the line takes them, waiting in poll for
/// room, never dropping.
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

/// One receive run as either host counts it. The host's loop ends when every frame has come,
/// when the writer is done and nothing came for kQuiet, on a failure, or at the time cap.
struct Receiving {
  Receiving(const Options& o, const StreamWriter& w)
      : frames(o.frames), cap_s(o.cap_s), writer(w), check(o.frames), warm(WarmUp(o.frames)) {}

  /// The clock starts.
  void Begin() {
    start = last = now = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(Seconds(cap_s));
  }

  void Take(std::uint32_t seq, bool exact) {
    check.Take(seq, exact);
    if (++delivered == warm) allocs_at_warm = Allocations();
  }
  /// After each read, with `now` set: true when the time cap ends the run.
  bool Capped() {
    if (now < deadline) return false;
    capped = true;
    return true;
  }

  const std::uint32_t frames;
  const double cap_s;
  const StreamWriter& writer;
  SeqCheck check;
  const std::uint64_t warm;
  std::uint64_t delivered = 0;
  std::uint64_t allocs_at_warm = 0;
  Clock::time_point start;
  Clock::time_point deadline;
  Clock::time_point last;  // when the last frame came
  Clock::time_point now;
  bool capped = false;
};

void LibraryReceive(LibraryLink& lib, Receiving& r) {
  zrccc_host_comms_object m{};
  while (r.delivered < r.frames) {
    const std::uint32_t rc = lib.link().ZRCCC_ReadMsgQueue(&m, kReadWaitMs);
    r.now = Clock::now();
    if (rc == 0 && m.code != 0) {
      lib.Report(m, r.check.counts());
    } else if (rc == 0) {
      std::uint32_t seq = 0;
      const bool exact = CheckHostMessage(m, &seq);
      r.Take(seq, exact);
      r.last = r.now;
    } else if (rc != kQueueTimeout) {
      std::fprintf(stderr, "  ZRCCC_ReadMsgQueue: %s\n", lib.Describe(rc, true).c_str());
      ++r.check.counts().errors;
      break;
    } else if (r.writer.done() && r.now - r.last > kQuiet) {
      break;
    }
    if (r.Capped()) break;
  }
}

void PlainReceive(int fd, Receiving& r) {
  FrameParser parser;
  std::array<std::uint8_t, 4096> buffer{};
  zrccc_host_comms_object m{};
  while (r.delivered < r.frames) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    r.now = Clock::now();
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (parser.Feed(buffer[static_cast<std::size_t>(i)]) != FrameParser::Result::kDelivered)
          continue;
        std::uint32_t seq = 0;
        if (PayloadToHostMessage(parser.payload(), m)) {
          const bool exact = CheckHostMessage(m, &seq);
          r.Take(seq, exact);
        } else {
          r.check.Damaged();
        }
      }
      r.last = r.now;
    } else if (n < 0 && errno == EAGAIN) {
      if (r.writer.done() && r.now - r.last > kQuiet) break;
      pollfd pfd{fd, POLLIN, 0};
      ::poll(&pfd, 1, kReadWaitMs);
    } else if (!(n < 0 && errno == EINTR)) {
      ++r.check.counts().errors;
      break;
    }
    if (r.Capped()) break;
  }
}

Throughput ReceiveRun(Side side, const Options& o) {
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
  StreamWriter writer(pty.master_fd(), o.frames);
  const std::vector<pid_t> measured =
      side == Side::kLibrary ? lib.ReceivingThreads() : std::vector<pid_t>{ThreadId()};

  Receiving r(o, writer);

  const ThreadUsage before = UsageOf(measured);
  r.Begin();
  writer.Start();
  if (side == Side::kLibrary) {
    LibraryReceive(lib, r);
  } else {
    PlainReceive(host_fd, r);
  }
  const std::uint64_t allocs_at_end = Allocations();
  const ThreadUsage used = UsageOf(measured) - before;
  writer.Stop();
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);

  t.capped = r.capped;
  const double seconds = Seconds((r.capped ? r.now : r.last) - r.start).count();
  t.frames_per_s = seconds > 0 ? static_cast<double>(r.delivered) / seconds : 0;
  t.cpu_s_per_100k = r.delivered > 0 ? static_cast<double>(used.run_ns) / 1e9 /
                                           static_cast<double>(r.delivered) * 1e5
                                     : std::nan("");
  if (r.delivered > r.warm) {
    t.allocs_per_frame = static_cast<double>(allocs_at_end - r.allocs_at_warm) /
                         static_cast<double>(r.delivered - r.warm);
  }
  t.integrity = r.check.Finish(writer.frames_written(), !r.capped);
  return t;
}

}  // namespace

void RunReceive(Side side, int round, const Options& o, Results& out) {
  RecordThroughput("receive", ReceiveRun(side, o), side, round, o, out);
}

}  // namespace zrccc::bench
