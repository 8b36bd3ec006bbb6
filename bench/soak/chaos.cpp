// The chaos soak (see chaos.h). Four streams, as in the clean soak:
//   echo      the host writes single frames to the responder (0x26), which sends each back
//   injected  a node outside the simulation (0x27) sends single frames to the host
//   tp-out    the host sends multipacket messages to the receiver node (0x30), one at a time
//   tp-in     the sender node (0x90) sends multipacket messages to the host, one at a time
// The main thread plays spells: a fault for a random time, then the fault lifted, then a wait
// until the echo stream flows again, then a quiet gap in which nothing may go wrong. The host
// side recovers as any host program should: a report that the link no longer works, or a read
// that fails, makes it close and open again with back-off.
//
// Each stream keeps a StreamLedger. A spell that may lose messages without a word (any fault
// on the line, a stalled host, a hang-up) marks its time, from a lead before it began to a
// tail after traffic flowed again, as lossy.

#include "bench/soak/chaos.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/chaos_ledger.h"
#include "bench/soak/streams.h"
#include "contracts/codes.h"
#include "tools/simulator/simulator.h"
#include "tools/zrccc/cli_util.h"
#include "zrccc/zrccc.h"

namespace zrccc::soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zrccc::tools::CanFrame;
using zrccc::tools::Direction;
using zrccc::tools::Simulator;
using zrccc::tools::SimulatorOptions;
using zrccc::tools::TpOutcome;
using zrccc::tools::TpReceiverPeer;

constexpr std::uint32_t kBaud = 921600;

// Single frames a stream may have on their way before its writer waits for them; a writer
// that has waited kWindowWaitMs goes on, since a lossy line never returns some of them.
constexpr std::uint32_t kWindow = 200;
constexpr int kWindowWaitMs = 200;
// A message is judged this long after it was handed over, outside spells only (a spell's
// lossy window is known once it has ended): longer than a single frame takes there and back
// on a loaded line, and than the longest transfer with its time-outs. The ledgers hold what
// is this young, so these also bound the soak's own memory.
constexpr std::int64_t kFrameSettleMs = 3'000;
constexpr std::int64_t kTransferSettleMs = 30'000;
// Lossy windows open this long before a spell (messages already on their way, in the queues
// of the library and the simulator) and close this long after traffic flows again.
constexpr std::int64_t kLeadMs = 2'000;
constexpr std::int64_t kTailMs = 500;
// Traffic must flow again this soon after a spell ends.
constexpr int kRecoveryBoundMs = 8'000;
// Resident memory may grow this much after the first interval.
constexpr long kRssGrowthKib = 16 * 1024;
// Past the library's one-second limit on a host that does not read.
constexpr int kStallMs = 1'600;

enum Kind : int {
  kDropToHost,
  kDropFromHost,
  kCorruptToHost,
  kCorruptFromHost,
  kDelayToHost,
  kDelayFromHost,
  kSilent,
  kTpHold,
  kTpAbort,
  kTpIgnore,
  kSenderAbort,
  kHostStall,
  kHangUp,
  kKindCount,
};
static_assert(kKindCount <= kMaxFaultKinds);

constexpr std::array<const char*, kKindCount> kKindNames = {
    "drop to host",    "drop from host", "corrupt to host", "corrupt from host", "delay to host",
    "delay from host", "silent",         "receiver holds",  "receiver aborts",   "receiver ignores",
    "sender aborts",   "host stalls",    "hang-up"};

/// Whether a spell may lose messages without a word. Delays and the multipacket nodes' moods
/// lose nothing: a transfer that fails is reported.
constexpr bool Lossy(Kind k) {
  return k != kDelayToHost && k != kDelayFromHost && k != kTpHold && k != kTpAbort &&
         k != kTpIgnore && k != kSenderAbort;
}

struct Options {
  double seconds = 60;
  double interval = 10;
  std::uint32_t seed = 1;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--chaos") continue;
    if (a == "--seconds") {
      o.seconds = std::atof(value());
    } else if (a == "--interval") {
      o.interval = std::atof(value());
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint32_t>(std::strtoul(value(), nullptr, 0));
    } else {
      std::fprintf(stderr, "usage: zrccc_soak --chaos [--seconds N] [--interval N] [--seed N]\n");
      std::exit(2);
    }
  }
  return o;
}

/// The converter behind a stable path, as udev names a USB converter: a hang-up stops the
/// simulator and removes the path; plugging in starts a new one on the same path.
class Bus {
 public:
  explicit Bus(std::filesystem::path path) : path_(std::move(path)) {}
  ~Bus() {
    HangUp();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  bool PlugIn(std::string* error) {
    SimulatorOptions options;
    options.baud = kBaud;
    auto sim = std::make_shared<Simulator>(options);
    if (!sim->Start(error)) return false;
    const std::filesystem::path next = path_.string() + ".next";
    std::error_code ec;
    std::filesystem::remove(next, ec);
    std::filesystem::create_symlink(sim->device_paths().at(0), next, ec);
    if (!ec) std::filesystem::rename(next, path_, ec);
    if (ec) {
      *error = "link " + path_.string() + ": " + ec.message();
      return false;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    sim_ = std::move(sim);
    ++generation_;
    return true;
  }

  void HangUp() {
    std::shared_ptr<Simulator> sim;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      sim = std::move(sim_);
      ++generation_;
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (sim) sim->Stop();
  }

  std::shared_ptr<Simulator> sim() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return sim_;
  }
  std::uint64_t generation() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return generation_;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::shared_ptr<Simulator> sim_;
  std::uint64_t generation_ = 0;
};

struct SpellStats {
  std::uint64_t spells = 0;
  std::uint64_t reopens = 0;
  std::uint64_t reports = 0;
  int longest_recovery_ms = 0;
  std::uint64_t unrecovered = 0;
};

/// Everything the threads share, under one lock.
struct Shared {
  std::mutex mutex;
  StreamLedger echo{kFrameSettleMs}, injected{kFrameSettleMs};
  StreamLedger tp_out{kTransferSettleMs}, tp_in{kTransferSettleMs};
  std::uint32_t echo_next = 0;     // the number the echo writer hands over next
  std::uint32_t echo_arrived = 0;  // one past the highest echo number that arrived
  std::uint32_t injected_next = 0;
  std::uint32_t injected_arrived = 0;
  std::uint64_t tp_out_reports = 0;  // failed transfers to the receiver node reported
  std::uint64_t tp_in_reports = 0;   // failed transfers from the sender node reported
  std::uint64_t reports = 0;
  std::uint64_t reopens = 0;
  std::uint64_t other = 0;  // messages of no stream
  int current_kind = -1;    // the spell playing now, for the counts by kind
  std::array<SpellStats, kKindCount> by_kind{};
};

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

}  // namespace

int RunChaos(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::mt19937 rng(options.seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zrccc-chaos-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::optional<Bus> bus_holder;
  bus_holder.emplace(dir / "converter");
  Bus& bus = *bus_holder;
  std::string error;
  if (!bus.PlugIn(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }

  const Clock::time_point start = Clock::now();
  Shared s;
  std::atomic<bool> stop{false};
  std::atomic<bool> draining{false};
  std::atomic<std::int64_t> stall_until_ms{0};
  std::atomic<std::uint8_t> own{0};
  std::atomic<bool> open{false};

  ZURIvaDozidevidOvero link(bus.path().c_str());
  // Opens, and keeps trying with back-off while the converter is away.
  auto open_link = [&] {
    int wait_ms = 0;
    while (!stop) {
      unsigned char address = 0, filter = 0;
      if (link.ZRCCC_Open(nullptr, kBaud, 64, 64, &address, &filter) == 0) {
        own = address;
        open = true;
        return;
      }
      wait_ms = cli::NextRetryMs(wait_ms);
      std::this_thread::sleep_for(milliseconds(wait_ms));
    }
  };
  open_link();
  if (!open) return 1;

  // The host's reader: sorts what arrives into the ledgers and recovers the link.
  std::thread reader([&] {
    zrccc_host_comms_object m{};
    while (!stop) {
      if (MsSince(start) < stall_until_ms) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      const std::uint32_t rc = link.ZRCCC_ReadMsgQueue(&m, 100);
      if (rc == 258) continue;
      bool reopen = rc != 0;
      if (rc == 0 && m.code != 0) {
        std::lock_guard<std::mutex> hold(s.mutex);
        ++s.reports;
        if (s.current_kind >= 0) ++s.by_kind[static_cast<std::size_t>(s.current_kind)].reports;
        const std::uint32_t error_id = SplitCode(m.code).error;
        if (error_id == kErrTpTransmit) ++s.tp_out_reports;
        if (error_id == kErrTpReceive) ++s.tp_in_reports;
        reopen = cli::EndsTheLink(m.code);
      } else if (rc == 0) {
        std::lock_guard<std::mutex> hold(s.mutex);
        if (m.address == kResponder && m.command == kEchoCommand && m.length == 4) {
          const std::uint32_t seq = GetSeq(m.data);
          s.echo.Delivered(seq, m.subcommand == static_cast<std::uint8_t>(seq));
          s.echo_arrived = std::max(s.echo_arrived, seq + 1);
        } else if (m.address == kInjector && m.command == kInjectedCommand && m.length == 4) {
          const std::uint32_t seq = GetSeq(m.data);
          s.injected.Delivered(seq, m.subcommand == static_cast<std::uint8_t>(seq));
          s.injected_arrived = std::max(s.injected_arrived, seq + 1);
        } else if (m.address == kTpSender && m.command == kTpInCommand && m.length >= 4) {
          const std::uint32_t seq = GetSeq(m.data);
          const auto body = TpBody(seq, m.length);
          s.tp_in.Delivered(seq, std::memcmp(body.data(), m.data, m.length) == 0);
        } else {
          ++s.other;
        }
      }
      if (reopen) {
        open = false;
        link.ZRCCC_Close();
        {
          std::lock_guard<std::mutex> hold(s.mutex);
          ++s.reopens;
          if (s.current_kind >= 0) ++s.by_kind[static_cast<std::size_t>(s.current_kind)].reopens;
        }
        open_link();
      }
    }
  });

  // Waits until fewer than kWindow single frames of a stream are on their way, or a while.
  auto in_window = [&](const std::uint32_t& next, const std::uint32_t& arrived) {
    const auto until = Clock::now() + milliseconds(kWindowWaitMs);
    while (!stop && !draining && Clock::now() < until) {
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        if (next - std::min(next, arrived) < kWindow) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  std::thread echo_writer([&] {
    zrccc_host_comms_object m{};
    m.command = kEchoCommand;
    m.address = kResponder;
    m.length = 4;
    while (!stop && !draining) {
      in_window(s.echo_next, s.echo_arrived);
      std::uint32_t seq;
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        seq = s.echo_next++;
        s.echo.Sent(seq, MsSince(start));
      }
      m.subcommand = static_cast<std::uint8_t>(seq);
      PutSeq(m.data, seq);
      const std::uint32_t rc = link.ZRCCC_WriteMsgQueue(&m, sizeof m, 100);
      if (rc != 0) {
        {
          std::lock_guard<std::mutex> hold(s.mutex);
          s.echo.Refused(seq);
        }
        // Not open, or a thread on the way has ended: the reader is recovering.
        if (rc != 258) std::this_thread::sleep_for(milliseconds(10));
      }
    }
  });

  std::thread injector([&] {
    while (!stop && !draining) {
      in_window(s.injected_next, s.injected_arrived);
      const auto sim = bus.sim();
      if (!sim || !open) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      std::uint32_t seq;
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        seq = s.injected_next++;
        s.injected.Sent(seq, MsSince(start));
      }
      std::uint8_t b[4];
      PutSeq(b, seq);
      sim->Inject(CanFrame::Make(
          0xEF, own, kInjector,
          {kInjectedCommand, static_cast<std::uint8_t>(seq), b[0], b[1], b[2], b[3]}));
    }
  });

  // One multipacket message each way at a time, each watched until it ends at the node or its
  // failure is reported (or the converter it went to is gone). The nodes keep their last
  // transfers, so each is looked at as it ends.
  std::thread tp_out([&] {
    zrccc_host_comms_object_long m{};
    m.command = kTpOutCommand;
    m.address = kTpReceiver;
    for (std::uint32_t seq = 0; !stop && !draining; ++seq) {
      const std::size_t size = 20 + seq % 480;
      const auto body = TpBody(seq, size);
      m.subcommand = static_cast<std::uint8_t>(seq);
      m.length = static_cast<std::uint16_t>(size);
      std::memcpy(m.data, body.data(), size);
      const std::uint64_t generation = bus.generation();
      const auto sim = bus.sim();
      std::uint64_t reports;
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        reports = s.tp_out_reports;
        s.tp_out.Sent(seq, MsSince(start));
      }
      const std::uint32_t rc = link.ZRCCC_WriteMsgQueue(&m, sizeof m, 100);
      if (rc != 0) {
        {
          std::lock_guard<std::mutex> hold(s.mutex);
          s.tp_out.Refused(seq);
        }
        if (rc != 258) std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      if (!sim) continue;  // handed over while the converter was away
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!stop && Clock::now() < deadline && bus.generation() == generation) {
        const auto got = sim->tp_received();
        if (!got.empty() && got.back().message.size() >= 6 &&
            GetSeq(got.back().message.data() + 2) == seq) {
          const auto& t = got.back();
          if (t.outcome == TpOutcome::kComplete) {
            const bool whole = t.message.size() == size + 2 && t.message[0] == kTpOutCommand &&
                               std::memcmp(t.message.data() + 2, body.data(), size) == 0;
            std::lock_guard<std::mutex> hold(s.mutex);
            s.tp_out.Delivered(seq, whole);
          }
          break;
        }
        {
          std::lock_guard<std::mutex> hold(s.mutex);
          if (s.tp_out_reports > reports) break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
      // A failure is reported after the node gave up, or after the library did.
      const auto report_until = Clock::now() + milliseconds(1500);
      while (!stop && Clock::now() < report_until) {
        {
          std::lock_guard<std::mutex> hold(s.mutex);
          if (s.tp_out_reports > reports) {
            s.tp_out.Reported(seq);
            break;
          }
        }
        const auto got = sim->tp_received();
        const bool completed = !got.empty() && got.back().outcome == TpOutcome::kComplete &&
                               got.back().message.size() >= 6 &&
                               GetSeq(got.back().message.data() + 2) == seq;
        if (completed) break;
        std::this_thread::sleep_for(milliseconds(2));
      }
    }
  });

  std::thread tp_in([&] {
    std::uint32_t seq = 0;
    while (!stop && !draining) {
      const auto sim = bus.sim();
      if (!sim || !open) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      const std::uint64_t generation = bus.generation();
      const std::size_t size = 9 + seq % 34;  // up to 42 bytes, the most the library takes
      std::vector<std::uint8_t> message = {kTpInCommand, static_cast<std::uint8_t>(seq)};
      const auto body = TpBody(seq, size - 2);
      message.insert(message.end(), body.begin(), body.end());
      std::uint64_t reports;
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        reports = s.tp_in_reports;
        s.tp_in.Sent(seq, MsSince(start));
      }
      sim->TpSend(message);
      ++seq;
      bool failed = false;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!stop && Clock::now() < deadline && bus.generation() == generation) {
        const auto sent = sim->tp_sent();
        if (!sent.empty() && sent.back().message.size() >= 6 &&
            GetSeq(sent.back().message.data() + 2) == seq - 1) {
          failed = sent.back().outcome != TpOutcome::kComplete;
          break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
      if (!failed) continue;
      // The library reports a transfer it refused or gave up; give the report its time.
      const auto report_until = Clock::now() + milliseconds(1500);
      while (!stop && Clock::now() < report_until) {
        {
          std::lock_guard<std::mutex> hold(s.mutex);
          if (s.tp_in_reports > reports) {
            s.tp_in.Reported(seq - 1);
            break;
          }
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    }
  });

  // ---- The schedule.
  std::printf("chaos soak, seed %u, %.0f s\n", options.seed, options.seconds);
  std::printf("%7s %7s %9s %9s %9s %9s %6s %6s %6s %6s %7s %6s %5s %8s\n", "time", "spells",
              "echo-out", "echo-in", "inj-out", "inj-in", "tpo", "tpo-ok", "tpi", "tpi-ok",
              "reports", "reopen", "bad", "rss-KiB");
  long rss_base = -1;
  long rss_most = 0;
  std::uint64_t spells = 0;
  double next_line = options.interval;
  auto line = [&](double at) {
    const long rss = RssKib();
    if (rss_base < 0) rss_base = rss;
    rss_most = std::max(rss_most, rss);
    std::lock_guard<std::mutex> hold(s.mutex);
    const Verdict e = s.echo.verdict(), i = s.injected.verdict(), o = s.tp_out.verdict(),
                  t = s.tp_in.verdict();
    std::printf(
        "%6.0fs %7llu %9llu %9llu %9llu %9llu %6llu %6llu %6llu %6llu %7llu %6llu %5llu %8ld\n", at,
        U(spells), U(e.sent), U(s.echo.arrived()), U(i.sent), U(s.injected.arrived()), U(o.sent),
        U(s.tp_out.arrived()), U(t.sent), U(s.tp_in.arrived()), U(s.reports), U(s.reopens),
        U(e.violations() + i.violations() + o.violations() + t.violations()), rss);
    std::fflush(stdout);
  };
  // Sleeps, printing the interval lines that fall due.
  auto pass = [&](int ms) {
    const auto until = Clock::now() + milliseconds(ms);
    while (Clock::now() < until) {
      const double now = std::chrono::duration<double>(Clock::now() - start).count();
      if (now >= next_line) {
        line(next_line);
        next_line += options.interval;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  };
  std::uint64_t unrecovered = 0;

  pass(1000);
  while (std::chrono::duration<double>(Clock::now() - start).count() < options.seconds) {
    const Kind kind = static_cast<Kind>(uniform(0, kKindCount - 1));
    const int length_ms = uniform(200, 2000);
    const std::int64_t from_ms = MsSince(start);
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      s.current_kind = kind;
      ++s.by_kind[kind].spells;
    }
    ++spells;
    const auto sim = bus.sim();
    switch (kind) {
      case kDropToHost:
      case kDropFromHost:
        sim->DropNext(kind == kDropToHost ? Direction::kToHost : Direction::kFromHost,
                      uniform(1, 40));
        break;
      case kCorruptToHost:
      case kCorruptFromHost:
        sim->CorruptNext(kind == kCorruptToHost ? Direction::kToHost : Direction::kFromHost,
                         uniform(1, 40));
        break;
      case kDelayToHost:
      case kDelayFromHost:
        sim->SetDelay(kind == kDelayToHost ? Direction::kToHost : Direction::kFromHost,
                      uniform(10, 600));
        break;
      case kSilent:
        sim->SetSilent(true);
        break;
      case kTpHold:
        sim->SetTpReceiveMode(TpReceiverPeer::Mode::kHold, uniform(100, 1500));
        break;
      case kTpAbort:
        sim->SetTpReceiveMode(TpReceiverPeer::Mode::kAbort);
        break;
      case kTpIgnore:
        sim->SetTpReceiveMode(TpReceiverPeer::Mode::kSilent);
        break;
      case kSenderAbort:
        sim->SetTpSendAbort(true);
        break;
      case kHostStall:
        stall_until_ms = from_ms + kStallMs;
        break;
      case kHangUp:
        bus.HangUp();
        break;
      case kKindCount:
        break;
    }
    pass(kind == kHostStall ? kStallMs : length_ms);
    if (kind == kHangUp) {
      if (!bus.PlugIn(&error)) {
        std::fprintf(stderr, "simulator: %s (seed %u)\n", error.c_str(), options.seed);
        stop = true;
        break;
      }
    } else if (sim) {
      sim->ClearFaults();
      sim->SetTpReceiveMode(TpReceiverPeer::Mode::kNormal);
      sim->SetTpSendAbort(false);
    }
    // Flow again: an echo handed over from now on comes back.
    std::uint32_t probe;
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      probe = s.echo_next;
    }
    const auto lifted = Clock::now();
    bool flowing = false;
    while (!flowing && Clock::now() - lifted < milliseconds(kRecoveryBoundMs)) {
      pass(10);
      std::lock_guard<std::mutex> hold(s.mutex);
      flowing = s.echo_arrived > probe;
    }
    const int recovery_ms =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(Clock::now() - lifted).count());
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      SpellStats& k = s.by_kind[kind];
      k.longest_recovery_ms = std::max(k.longest_recovery_ms, recovery_ms);
      if (!flowing) {
        ++k.unrecovered;
        ++unrecovered;
      }
      if (Lossy(kind)) {
        const std::int64_t to_ms = MsSince(start) + kTailMs;
        for (StreamLedger* l : {&s.echo, &s.injected, &s.tp_out, &s.tp_in})
          l->Lossy(from_ms - kLeadMs, to_ms, kind);
      }
      s.current_kind = -1;
    }
    if (!flowing)
      std::printf("  no traffic %d ms after a spell of %s ended\n", kRecoveryBoundMs,
                  kKindNames[kind]);
    // A quiet gap, in which nothing may go wrong; what was sent long enough ago is judged.
    pass(uniform(300, 1500));
    std::lock_guard<std::mutex> hold(s.mutex);
    const std::int64_t now_ms = MsSince(start);
    for (StreamLedger* l : {&s.echo, &s.injected, &s.tp_out, &s.tp_in}) l->Settle(now_ms);
  }

  // Stop handing over, let what is on its way arrive, then judge everything.
  draining = true;
  echo_writer.join();
  injector.join();
  tp_out.join();
  tp_in.join();
  pass(2000);
  stop = true;
  reader.join();
  link.ZRCCC_Close();
  line(std::chrono::duration<double>(Clock::now() - start).count());
  bus_holder.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::lock_guard<std::mutex> hold(s.mutex);
  struct Named {
    const char* name;
    StreamLedger* ledger;
  };
  const Named streams[] = {
      {"echo", &s.echo}, {"injected", &s.injected}, {"tp-out", &s.tp_out}, {"tp-in", &s.tp_in}};
  std::uint64_t violations = unrecovered;
  std::printf("\nsummary over %.0f s, seed %u, %llu spells\n",
              std::chrono::duration<double>(Clock::now() - start).count(), options.seed, U(spells));
  for (const Named& n : streams) {
    n.ledger->Finish();
    const Verdict& v = n.ledger->verdict();
    violations += v.violations();
    std::printf(
        "  %-9s %9llu sent: %llu delivered, %llu reported, %llu refused, %llu lost in spells; "
        "violations: %llu lost, %llu doubled, %llu reordered, %llu damaged, %llu late, %llu "
        "unknown; %llu reported yet delivered\n",
        n.name, U(v.sent), U(v.delivered), U(v.reported), U(v.refused), U(v.lost_in_spells()),
        U(v.lost), U(v.doubled), U(v.reordered), U(v.damaged), U(v.late), U(v.unknown),
        U(v.reported_yet_delivered));
  }
  std::printf("  %-18s %6s %7s %7s %9s %14s %s\n", "by fault kind", "spells", "reports", "reopens",
              "lost", "recovery(ms)", "unrecovered");
  for (int k = 0; k < kKindCount; ++k) {
    const SpellStats& st = s.by_kind[static_cast<std::size_t>(k)];
    std::uint64_t lost = 0;
    for (const Named& n : streams)
      lost += n.ledger->verdict().lost_in_spell[static_cast<std::size_t>(k)];
    std::printf("  %-18s %6llu %7llu %7llu %9llu %14d %llu\n",
                kKindNames[static_cast<std::size_t>(k)], U(st.spells), U(st.reports), U(st.reopens),
                U(lost), st.longest_recovery_ms, U(st.unrecovered));
  }
  const long growth = rss_most - rss_base;
  std::printf("  resident memory: %ld KiB after the first interval, at most %ld KiB (+%ld)\n",
              rss_base, rss_most, growth);
  std::printf("  other messages: %llu\n", U(s.other));
  const bool memory_ok = rss_base < 0 || growth <= kRssGrowthKib;
  const bool ok = violations == 0 && memory_ok;
  std::printf("result: %s (seed %u)\n", ok ? "ok" : "FAILED", options.seed);
  return ok ? 0 : 1;
}

}  // namespace zrccc::soak
