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
//
// Each figure has a file of its own (receive.cpp, send.cpp, latency.cpp, tp510.cpp, idle.cpp,
// paced.cpp) holding its library side and its plain side; runner.h runs the rounds and collects
// the values, and bench/common/seq_check.h checks the numbered frames, as it does for the soak.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/link/figures.h"
#include "bench/link/library_link.h"
#include "bench/link/runner.h"
#include "bench/link/traffic.h"

namespace zrccc::bench {
namespace {

/// In the order they run in each round and print.
constexpr Figure kFigures[] = {
    {"receive", RunReceive}, {"send", RunSend}, {"latency", RunLatency},
    {"tp510", RunTp510},     {"idle", RunIdle}, {"paced", RunPaced, PacedRounds},
};

bool IsFigure(const std::string& name) {
  return std::any_of(std::begin(kFigures), std::end(kFigures),
                     [&](const Figure& f) { return name == f.name; });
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
        ok = ok && IsFigure(f);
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
  RunRounds(kFigures, o, results);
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
  if (!o.json_path.empty() && !WriteJson(results, o, LoadedLibrary(), o.json_path)) {
    std::fprintf(stderr, "cannot write %s\n", o.json_path.c_str());
    return 1;
  }
  return 0;
}
