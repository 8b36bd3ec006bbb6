// Figure 7, paced: the simulator (tools/simulator) with paced lines at each rate of
// --paced-bauds and a 250 kbit/s bus; frames injected on the bus at the rate the line carries
// for --paced-seconds. Frames per second reaching the host, the share of what the line
// carried, frames lost. The library's host reads with ZRCCC_ReadMsgQueue; the plain host
// reads its device, parses and builds the host message itself.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/common/seq_check.h"
#include "bench/link/figures.h"
#include "bench/link/library_link.h"
#include "bench/link/probes.h"
#include "bench/link/traffic.h"
#include "tools/simulator/simulator.h"

namespace zrccc::bench {
namespace {

struct Paced {
  double frames_per_s = 0;
  double line_frames_per_s = 0;
  double percent = 0;
  std::uint64_t lost = 0;
  std::uint64_t sim_lost = 0;  // frames the simulator dropped while the run went on
  Integrity integrity;
};

/// One read of the library's host: waits up to kReadWaitMs for a message. The messages that
/// came (0 or 1); nullopt when the read failed.
std::optional<std::uint32_t> LibraryRead(LibraryLink& lib, SeqCheck& check) {
  zrccc_host_comms_object m{};
  const std::uint32_t rc = lib.link().ZRCCC_ReadMsgQueue(&m, kReadWaitMs);
  if (rc == 0 && m.code != 0) {
    lib.Report(m, check.counts());
  } else if (rc == 0) {
    std::uint32_t seq = 0;
    const bool exact = CheckHostMessage(m, &seq);
    check.Take(seq, exact);
    return 1;
  } else if (rc != kQueueTimeout) {
    return std::nullopt;
  }
  return 0;
}

/// The plain host's reads: what the device holds, or a wait of up to kReadWaitMs for it.
class PlainReader {
 public:
  explicit PlainReader(int fd) : fd_(fd) {}
  /// The messages that came.
  std::uint32_t Read(SeqCheck& check) {
    std::uint32_t got = 0;
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n <= 0) {
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, kReadWaitMs);
      return 0;
    }
    zrccc_host_comms_object m{};
    for (ssize_t i = 0; i < n; ++i) {
      if (parser_.Feed(buffer_[static_cast<std::size_t>(i)]) != FrameParser::Result::kDelivered)
        continue;
      std::uint32_t seq = 0;
      if (PayloadToHostMessage(parser_.payload(), m)) {
        const bool exact = CheckHostMessage(m, &seq);
        check.Take(seq, exact);
        ++got;
      } else {
        check.Damaged();
      }
    }
    return got;
  }

 private:
  int fd_;
  FrameParser parser_;
  std::array<std::uint8_t, 4096> buffer_{};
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
  std::vector<tools::CanFrame> bus(frames);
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
  PlainReader plain(host_fd);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= drain_end) break;
    if (!injecting.load() && delivered >= injected.load()) break;
    if (now >= end && now - last > std::chrono::milliseconds(500)) break;
    std::uint32_t got = 0;
    if (side == Side::kLibrary) {
      const std::optional<std::uint32_t> read = LibraryRead(lib, check);
      if (!read) {
        ++check.counts().errors;
        break;
      }
      got = *read;
    } else {
      got = plain.Read(check);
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

}  // namespace

int PacedRounds(const Options& o) {
  return o.paced_rounds;
}

void RunPaced(Side side, int round, const Options& o, Results& out) {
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
             round, SideName(side), baud, p.frames_per_s, p.line_frames_per_s, p.percent,
             static_cast<unsigned long long>(p.lost),
             static_cast<unsigned long long>(p.integrity.cut),
             static_cast<unsigned long long>(p.sim_lost));
  }
}

}  // namespace zrccc::bench
