// Figure 3, latency: one frame at a time, p50 and p99, converter -> host (the master side's
// write to the host holding the message) and host -> converter (the host's write to the frame
// parsed on the master side). The library's host uses ZRCCC_ReadMsgQueue and
// ZRCCC_WriteMsgQueue; the plain host reads its device in poll and writes the encoded frame.

#include <unistd.h>

#include <optional>
#include <vector>

#include "bench/common/seq_check.h"
#include "bench/link/figures.h"
#include "bench/link/library_link.h"
#include "bench/link/traffic.h"
#include "tools/pty/pty_pair.h"

namespace zrccc::bench {
namespace {

constexpr std::uint32_t kWarm = 20;              // samples not counted
constexpr auto kWait = std::chrono::seconds(1);  // for one frame

struct Latency {
  std::vector<double> to_host_us, from_host_us;
  Integrity integrity;
};

/// The host end of a latency run.
class Host {
 public:
  virtual ~Host() = default;
  /// Waits up to kWait for the message the converter side wrote at `t0`; false, with what
  /// went wrong counted in `check`, when none came.
  virtual bool Receive(Clock::time_point t0, zrccc_host_comms_object& m, SeqCheck& check) = 0;
  /// Sends message `m`, which crosses as frame `w`.
  virtual bool Send(zrccc_host_comms_object& m, const Wire& w) = 0;
};

class LibraryHost final : public Host {
 public:
  explicit LibraryHost(LibraryLink& lib) : lib_(lib) {}
  bool Receive(Clock::time_point, zrccc_host_comms_object& m, SeqCheck& check) override {
    const std::uint32_t rc = lib_.link().ZRCCC_ReadMsgQueue(&m, 1000);
    if (rc == 0 && m.code != 0) lib_.Report(m, check.counts());
    return rc == 0 && m.code == 0;
  }
  bool Send(zrccc_host_comms_object& m, const Wire&) override {
    return lib_.link().ZRCCC_WriteMsgQueue(&m, sizeof m, 1000) == 0;
  }

 private:
  LibraryLink& lib_;
};

class PlainHost final : public Host {
 public:
  explicit PlainHost(int fd) : fd_(fd), source_(fd) {}
  bool Receive(Clock::time_point t0, zrccc_host_comms_object& m, SeqCheck& check) override {
    const std::optional<Payload> p = source_.Next(t0 + kWait);
    if (!p) return false;
    if (PayloadToHostMessage(*p, m)) return true;
    check.Damaged();
    return false;
  }
  bool Send(zrccc_host_comms_object&, const Wire& w) override {
    return WriteAll(fd_, w.bytes.data(), w.size);
  }

 private:
  int fd_;
  FrameSource source_;
};

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

/// Converter -> host, `n` frames or until `cap` has passed.
Integrity ToHost(Host& host, int master_fd, std::uint32_t n, Clock::duration cap,
                 std::vector<double>& us) {
  SeqCheck check(n);
  std::uint32_t sent = 0;
  const Clock::time_point deadline = Clock::now() + cap;
  for (std::uint32_t i = 0; i < n && Clock::now() < deadline; ++i) {
    const Wire w = Encode(ToHostPayload(i));
    const Clock::time_point t0 = Clock::now();
    if (!WriteAll(master_fd, w.bytes.data(), w.size)) break;
    ++sent;
    zrccc_host_comms_object m{};
    const bool got = host.Receive(t0, m, check);
    const Clock::time_point t1 = Clock::now();
    if (!got) {
      ++check.counts().errors;
      continue;
    }
    std::uint32_t seq = 0;
    const bool exact = CheckHostMessage(m, &seq);
    check.Take(seq, exact);
    if (i >= kWarm) us.push_back(Microseconds(t1 - t0));
  }
  return check.Finish(sent, true);
}

/// Host -> converter, `n` frames or until `cap` has passed.
Integrity FromHost(Host& host, int master_fd, std::uint32_t n, Clock::duration cap,
                   std::vector<double>& us) {
  FrameSource master(master_fd);
  SeqCheck check(n);
  std::uint32_t sent = 0;
  const Clock::time_point deadline = Clock::now() + cap;
  for (std::uint32_t i = 0; i < n && Clock::now() < deadline; ++i) {
    zrccc_host_comms_object m = HostMessage(i);
    const Wire w = Encode(MakePayload(kPfProprietaryA, kNode, kHost, FrameData(i)));
    const Clock::time_point t0 = Clock::now();
    if (!host.Send(m, w)) {
      ++check.counts().errors;
      break;
    }
    ++sent;
    const std::optional<Payload> p = master.Next(t0 + kWait);
    const Clock::time_point t1 = Clock::now();
    if (!p) {
      ++check.counts().errors;
      continue;
    }
    std::uint32_t seq = 0;
    const bool exact = CheckFromHostPayload(*p, &seq);
    check.Take(seq, exact);
    if (i >= kWarm) us.push_back(Microseconds(t1 - t0));
  }
  return check.Finish(sent, true);
}

Latency LatencyRun(Side side, const Options& o) {
  Latency r;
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
  std::optional<LibraryHost> library;
  std::optional<PlainHost> plain;
  Host& host = side == Side::kLibrary ? static_cast<Host&>(library.emplace(lib))
                                      : static_cast<Host&>(plain.emplace(host_fd));
  r.integrity += ToHost(host, pty.master_fd(), n, cap, r.to_host_us);
  r.integrity += FromHost(host, pty.master_fd(), n, cap, r.from_host_us);
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);
  return r;
}

}  // namespace

void RunLatency(Side side, int round, const Options& o, Results& out) {
  const Latency l = LatencyRun(side, o);
  out.Add("lat.to.p50", "3 latency converter->host p50", "us", side, Percentile(l.to_host_us, 50));
  out.Add("lat.to.p99", "3 latency converter->host p99", "us", side, Percentile(l.to_host_us, 99));
  out.Add("lat.from.p50", "3 latency host->converter p50", "us", side,
          Percentile(l.from_host_us, 50));
  out.Add("lat.from.p99", "3 latency host->converter p99", "us", side,
          Percentile(l.from_host_us, 99));
  out.AddIntegrity("latency", side, l.integrity);
  Progress(o,
           "  round %d  latency  %-7s to host p50 %.0f us (%zu samples), from host p50 %.0f us "
           "(%zu)\n",
           round, SideName(side), Percentile(l.to_host_us, 50), l.to_host_us.size(),
           Percentile(l.from_host_us, 50), l.from_host_us.size());
}

}  // namespace zrccc::bench
