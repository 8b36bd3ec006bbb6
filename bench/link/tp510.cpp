// Figure 4, tp510: a 510-byte message (74 packets) written by the host, timed to the EOMA
// written by a transport node on the converter side (tools/tpnode: one CTS for all packets,
// then EOMA). The library's host writes it with ZRCCC_WriteMsgQueue; the plain host runs the
// transfer itself: RTS, wait for the CTS, the packets, wait for the EOMA.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/link/figures.h"
#include "bench/link/library_link.h"
#include "bench/link/probes.h"
#include "bench/link/traffic.h"
#include "tools/converter_peer/converter_peer.h"
#include "tools/tpnode/tp_node.h"

namespace zrccc::bench {
namespace {

constexpr std::size_t kLongData = 510;  // the largest long message
constexpr std::size_t kTpBytes = kLongData + 2;
constexpr std::uint8_t kTpPackets = (kTpBytes + 6) / 7;  // 74
constexpr std::uint32_t kWarm = 3;                       // messages not timed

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

/// The library's transfer: the message handed to the library, which runs it on its threads.
bool LibraryTransfer(LibraryLink& lib, const std::vector<std::uint8_t>& bytes) {
  zrccc_host_comms_object_long m{};
  m.command = bytes[0];
  m.subcommand = bytes[1];
  m.address = kTpNode;
  m.length = static_cast<std::uint16_t>(kLongData);
  std::copy(bytes.begin() + 2, bytes.end(), m.data);
  return lib.link().ZRCCC_WriteMsgQueue(&m, sizeof m, 1000) == 0;
}

/// Counts the reports the library sent meanwhile (a failed transfer or thread).
void TakeReports(LibraryLink& lib, Integrity& counts) {
  zrccc_host_comms_object report{};
  while (lib.link().ZRCCC_ReadMsgQueue(&report, 0) == 0) {
    if (report.code != 0) lib.Report(report, counts);
  }
}

TpResult TpRun(Side side, const Options& o) {
  TpResult r;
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
    const Clock::time_point t0 = Clock::now();
    const bool sent =
        side == Side::kLibrary ? LibraryTransfer(lib, bytes) : PlainTransfer(host_fd, *host, bytes);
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
    if (side == Side::kLibrary) TakeReports(lib, r.integrity);
  }
  node.Stop();
  lib.Close();
  if (host_fd >= 0) ::close(host_fd);
  return r;
}

}  // namespace

void RunTp510(Side side, int round, const Options& o, Results& out) {
  const TpResult t = TpRun(side, o);
  out.Add("tp.p50", "4 510-byte message, write->EOMA p50", "ms", side, Percentile(t.ms, 50));
  out.Add("tp.p99", "4 510-byte message, write->EOMA p99", "ms", side, Percentile(t.ms, 99));
  out.AddIntegrity("tp510", side, t.integrity);
  Progress(o, "  round %d  tp510    %-7s p50 %.2f ms (%zu messages)\n", round, SideName(side),
           Percentile(t.ms, 50), t.ms.size());
}

}  // namespace zrccc::bench
