// Soak: saturated traffic both ways through the exported class and the converter simulator,
// for a given time, with every message numbered so that a lost, doubled or reordered one is
// seen. Four streams run at once:
//   echo      the host writes single frames to the responder (0x26), which sends each back
//   injected  a node outside the simulation (0x27) sends single frames to the host
//   tp-out    the host sends multipacket messages to the receiver node (0x30)
//   tp-in     the sender node (0x90) sends multipacket messages to the host
// Multipacket transfers in both directions meet (one transfer at a time in the library, by
// design); a transfer that is refused or fails must reach the host as a report.
//
// Prints a line per interval (a minute by default) and a summary; exits 0 when nothing was
// lost, doubled or reordered and every failed transfer was reported, else 1.
//
//   build/release/bench/soak/zrccc_soak --seconds 900
//   build/release/bench/soak/zrccc_soak --seconds 60 --interval 10
//
// With --chaos, the same streams run through a seeded schedule of faults (chaos.h).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/seq_check.h"
#include "bench/soak/chaos.h"
#include "bench/soak/streams.h"
#include "contracts/codes.h"
#include "tools/simulator/simulator.h"
#include "zrccc/zrccc.h"

namespace {

using Clock = std::chrono::steady_clock;
using zrccc::bench::SeqCheck;
using namespace zrccc::soak;  // the streams both soaks share
using zrccc::tools::CanFrame;
using zrccc::tools::Simulator;
using zrccc::tools::SimulatorOptions;
using zrccc::tools::TpOutcome;

// Messages a stream may have on their way at once; bounds what the simulator holds.
constexpr std::uint32_t kWindow = 200;
// Numbers a stream's check places behind its highest: far more than can be on their way.
constexpr std::size_t kCheckWindow = std::size_t{1} << 16;

struct Counters {
  std::mutex mutex;
  std::uint64_t echo_sent = 0, injected = 0, tp_out_sent = 0, tp_in_sent = 0;
  SeqCheck echo = SeqCheck::Unbounded(kCheckWindow);
  SeqCheck inj = SeqCheck::Unbounded(kCheckWindow);
  // Its numbers skip a transfer that was refused or failed, so a gap is no loss here.
  SeqCheck tp_in = SeqCheck::Unbounded(kCheckWindow);
  std::uint64_t tp_out_reports = 0, tp_in_reports = 0;  // failed transfers the host was told of
  std::map<std::uint32_t, std::uint64_t> reports;       // every report by code
  std::uint64_t other = 0;                              // messages of no stream
  // Multipacket messages from the host, by how the receiver node saw them end.
  std::uint64_t tpo_ok = 0, tpo_bad_bytes = 0, tpo_failed_at_node = 0, tpo_unseen = 0;
  // Multipacket messages to the host, by how the sender node saw them end.
  std::uint64_t tpi_ok_at_node = 0, tpi_failed_at_node = 0, tpi_unseen = 0;
};

struct Options {
  double seconds = 60;
  double interval = 60;
  bool pace = false;
  std::uint32_t baud = 921600;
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
    if (a == "--seconds") {
      o.seconds = std::atof(value());
    } else if (a == "--interval") {
      o.interval = std::atof(value());
    } else if (a == "--pace") {
      o.pace = true;
    } else if (a == "--baud") {
      o.baud = static_cast<std::uint32_t>(std::atol(value()));
    } else {
      std::fprintf(stderr,
                   "usage: zrccc_soak [--seconds N] [--interval N] [--pace] [--baud RATE]\n"
                   "       zrccc_soak --chaos [--seconds N] [--interval N] [--seed N]\n");
      std::exit(2);
    }
  }
  return o;
}

/// The number a multipacket message carries after its two header bytes.
std::optional<std::uint32_t> SeqOf(const std::vector<std::uint8_t>& message) {
  if (message.size() < 6) return std::nullopt;
  return GetSeq(message.data() + 2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--chaos") return zrccc::soak::RunChaos(argc, argv);
  const Options options = ParseOptions(argc, argv);
  SimulatorOptions sim_options;
  sim_options.pace = options.pace;
  sim_options.baud = options.baud;
  Simulator sim(sim_options);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  ZURIvaDozidevidOvero link(sim.device_paths()[0].c_str());
  unsigned char own = 0, filter = 0;
  if (const std::uint32_t rc = link.ZRCCC_Open(nullptr, options.baud, 64, 255, &own, &filter)) {
    std::fprintf(stderr, "open: %u\n", rc);
    return 1;
  }

  Counters c;
  std::atomic<bool> stop{false};
  std::atomic<bool> draining{false};

  std::thread reader([&] {
    zrccc_host_comms_object m{};
    while (!stop) {
      const std::uint32_t rc = link.ZRCCC_ReadMsgQueue(&m, 100);
      if (rc == 258) continue;
      if (rc != 0) {
        std::fprintf(stderr, "read: %u\n", rc);
        return;
      }
      std::lock_guard<std::mutex> hold(c.mutex);
      if (m.code != 0) {
        ++c.reports[m.code];
        // Only the receiver node takes transfers from the host and only the sender node
        // sends them; a refused transfer's report names the peer of the last one accepted,
        // so the address is not asked.
        const std::uint32_t error = zrccc::SplitCode(m.code).error;
        if (error == zrccc::kErrTpTransmit) ++c.tp_out_reports;
        if (error == zrccc::kErrTpReceive) ++c.tp_in_reports;
        continue;
      }
      if (m.address == kResponder && m.command == kEchoCommand && m.length >= 4) {
        c.echo.Take(GetSeq(m.data));
      } else if (m.address == kInjector && m.command == kInjectedCommand && m.length >= 4) {
        c.inj.Take(GetSeq(m.data));
      } else if (m.address == kTpSender && m.command == kTpInCommand && m.length >= 4) {
        const std::uint32_t seq = GetSeq(m.data);
        const auto body = TpBody(seq, m.length);
        c.tp_in.Take(seq, std::memcmp(body.data(), m.data, m.length) == 0);
      } else {
        ++c.other;
      }
    }
  });

  // Waits while a stream has kWindow messages on their way.
  auto in_window = [&](const std::uint64_t& sent, const SeqCheck& check) {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (sent < check.counts().checked + kWindow) return true;
      }
      if (stop || draining) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  std::thread echo_writer([&] {
    zrccc_host_comms_object m{};
    m.command = kEchoCommand;
    m.address = kResponder;
    m.length = 4;
    for (std::uint32_t seq = 0; !stop && !draining; ++seq) {
      if (!in_window(c.echo_sent, c.echo)) break;
      m.subcommand = static_cast<std::uint8_t>(seq);
      PutSeq(m.data, seq);
      std::uint32_t rc;
      while ((rc = link.ZRCCC_WriteMsgQueue(&m, sizeof m, 100)) == 258 && !stop) {
      }
      if (rc != 0) break;
      std::lock_guard<std::mutex> hold(c.mutex);
      ++c.echo_sent;
    }
  });

  std::thread injector([&] {
    for (std::uint32_t seq = 0; !stop && !draining; ++seq) {
      if (!in_window(c.injected, c.inj)) break;
      std::uint8_t b[4];
      PutSeq(b, seq);
      sim.Inject(CanFrame::Make(
          0xEF, own, kInjector,
          {kInjectedCommand, static_cast<std::uint8_t>(seq), b[0], b[1], b[2], b[3]}));
      std::lock_guard<std::mutex> hold(c.mutex);
      ++c.injected;
    }
  });

  // One multipacket message each way at a time: the next goes once the last has ended. The
  // nodes keep only their last transfers, so each is looked at as it ends; the waits poll,
  // since the simulator's own wait starves under saturated traffic.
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
      std::uint64_t reports = 0;
      {
        std::lock_guard<std::mutex> hold(c.mutex);
        reports = c.tp_out_reports;
      }
      std::uint32_t rc;
      while ((rc = link.ZRCCC_WriteMsgQueue(&m, sizeof m, 100)) == 258 && !stop) {
      }
      if (rc != 0) break;
      {
        std::lock_guard<std::mutex> hold(c.mutex);
        ++c.tp_out_sent;
      }
      // A transfer the library refuses or gives up ends in a report; one that ran ends at
      // the node (and, if it failed there, in a report too).
      std::optional<zrccc::tools::TpTransfer> seen;
      bool reported = false;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!stop && !seen && !reported && Clock::now() < deadline) {
        const auto got = sim.tp_received();
        if (!got.empty() && SeqOf(got.back().message) == seq) seen = got.back();
        {
          std::lock_guard<std::mutex> hold(c.mutex);
          reported = c.tp_out_reports > reports;
        }
        if (!seen && !reported) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::lock_guard<std::mutex> hold(c.mutex);
      if (!seen) {
        c.tpo_unseen += reported ? 0 : 1;
      } else if (seen->outcome != TpOutcome::kComplete) {
        ++c.tpo_failed_at_node;
      } else if (seen->message.size() != size + 2 || seen->message[0] != kTpOutCommand ||
                 std::memcmp(seen->message.data() + 2, body.data(), size) != 0) {
        ++c.tpo_bad_bytes;
      } else {
        ++c.tpo_ok;
      }
    }
  });

  std::thread tp_in([&] {
    for (std::uint32_t seq = 0; !stop && !draining; ++seq) {
      const std::size_t size = 9 + seq % 34;  // up to 42 bytes, the most the library takes
      std::vector<std::uint8_t> message = {kTpInCommand, static_cast<std::uint8_t>(seq)};
      const auto body = TpBody(seq, size - 2);
      message.insert(message.end(), body.begin(), body.end());
      sim.TpSend(message);
      {
        std::lock_guard<std::mutex> hold(c.mutex);
        ++c.tp_in_sent;
      }
      std::optional<zrccc::tools::TpTransfer> seen;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!stop && !seen && Clock::now() < deadline) {
        const auto sent = sim.tp_sent();
        if (!sent.empty() && SeqOf(sent.back().message) == seq) seen = sent.back();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::lock_guard<std::mutex> hold(c.mutex);
      if (!seen) {
        ++c.tpi_unseen;
      } else if (seen->outcome == TpOutcome::kComplete) {
        ++c.tpi_ok_at_node;
      } else {
        ++c.tpi_failed_at_node;
      }
    }
  });

  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::printf("%7s %9s %9s %9s %9s %6s %6s %7s %6s %6s %7s %7s %8s\n", "time", "echo-out",
              "echo-in", "inj-out", "inj-in", "tpo", "tpo-ok", "tpo-rep", "tpi", "tpi-ok",
              "tpi-rep", "dup/ord", "rss-KiB");
  auto print_line = [&](double at) {
    std::lock_guard<std::mutex> hold(c.mutex);
    std::printf(
        "%6.0fs %9llu %9llu %9llu %9llu %6llu %6llu %7llu %6llu %6llu %7llu %3llu/%-3llu %8ld\n",
        at, U(c.echo_sent), U(c.echo.counts().checked), U(c.injected), U(c.inj.counts().checked),
        U(c.tp_out_sent), U(c.tpo_ok), U(c.tp_out_reports), U(c.tp_in_sent),
        U(c.tp_in.counts().checked), U(c.tp_in_reports),
        U(c.echo.counts().doubled + c.inj.counts().doubled + c.tp_in.counts().doubled),
        U(c.echo.counts().reordered + c.inj.counts().reordered + c.tp_in.counts().reordered),
        RssKib());
    std::fflush(stdout);
  };
  for (double next = options.interval; next <= options.seconds + 1e-9; next += options.interval) {
    while (elapsed() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    print_line(next);
  }

  // Stop writing, then give what is on its way time to arrive.
  draining = true;
  echo_writer.join();
  injector.join();
  tp_out.join();
  tp_in.join();
  const auto drain_until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(c.mutex);
      if (c.echo.counts().checked >= c.echo_sent && c.inj.counts().checked >= c.injected) break;
    }
    if (Clock::now() > drain_until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late reports
  stop = true;
  reader.join();
  link.ZRCCC_Close();
  print_line(elapsed());

  std::lock_guard<std::mutex> hold(c.mutex);
  // The drain waited for every message sent: one missing now is lost.
  const zrccc::bench::Integrity echo = c.echo.Finish(c.echo_sent, true);
  const zrccc::bench::Integrity inj = c.inj.Finish(c.injected, true);
  const zrccc::bench::Integrity& tpi = c.tp_in.counts();
  const std::uint64_t echo_lost = echo.lost;
  const std::uint64_t inj_lost = inj.lost;
  // Every multipacket message from the host arrived whole, or its failure reached the host.
  const std::uint64_t tpo_failed = c.tp_out_sent - c.tpo_ok - c.tpo_bad_bytes - c.tpo_unseen;
  const std::uint64_t tpo_unreported = tpo_failed - std::min(tpo_failed, c.tp_out_reports);
  // Every one the sender node completed reached the host; every other one was reported.
  const std::uint64_t tpi_lost = c.tpi_ok_at_node - std::min(c.tpi_ok_at_node, tpi.checked);
  const std::uint64_t tpi_unreported =
      c.tpi_failed_at_node - std::min(c.tpi_failed_at_node, c.tp_in_reports);
  const std::uint64_t doubled = echo.doubled + inj.doubled + tpi.doubled;
  const std::uint64_t reordered = echo.reordered + inj.reordered + tpi.reordered;
  const auto stats = sim.stats();
  std::printf("\nsummary over %.0f s%s\n", elapsed(), options.pace ? " (paced line)" : "");
  std::printf("  echo      %llu sent, %llu back, %llu lost\n", U(c.echo_sent), U(echo.checked),
              U(echo_lost));
  std::printf("  injected  %llu sent, %llu received, %llu lost\n", U(c.injected), U(inj.checked),
              U(inj_lost));
  std::printf(
      "  tp-out    %llu sent: %llu reached 0x30 whole, %llu with wrong bytes, %llu refused or "
      "failed (%llu of them at the node), %llu reports reached the host (%llu missing), %llu "
      "never ended\n",
      U(c.tp_out_sent), U(c.tpo_ok), U(c.tpo_bad_bytes), U(tpo_failed), U(c.tpo_failed_at_node),
      U(c.tp_out_reports), U(tpo_unreported), U(c.tpo_unseen));
  std::printf(
      "  tp-in     %llu sent: %llu completed, %llu reached the host (%llu corrupt, %llu lost), "
      "%llu refused or failed, %llu reports reached the host (%llu missing), %llu never ended\n",
      U(c.tp_in_sent), U(c.tpi_ok_at_node), U(tpi.checked), U(tpi.damaged), U(tpi_lost),
      U(c.tpi_failed_at_node), U(c.tp_in_reports), U(tpi_unreported), U(c.tpi_unseen));
  std::printf("  doubled %llu, reordered %llu, other messages %llu\n", U(doubled), U(reordered),
              U(c.other));
  std::printf("  simulator: %llu frames from the host, %llu damaged, %llu to the host\n",
              U(stats.frames_from_host), U(stats.damaged_from_host), U(stats.frames_to_host));
  std::printf("  reports by code:");
  if (c.reports.empty()) std::printf(" none");
  for (const auto& [code, n] : c.reports) std::printf(" %u x%llu", code, U(n));
  std::printf("\n");
  const bool ok = echo_lost == 0 && inj_lost == 0 && doubled == 0 && reordered == 0 &&
                  c.tpo_bad_bytes == 0 && tpo_unreported == 0 && c.tpo_unseen == 0 &&
                  tpi_lost == 0 && tpi_unreported == 0 && c.tpi_unseen == 0 && tpi.damaged == 0;
  std::printf("result: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
