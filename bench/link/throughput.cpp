/*
 * Turns one throughput run into three metrics and one integrity entry for its side, then prints
 * the run's progress line.
 */
#include "bench/link/throughput.h"

namespace zrccc::bench {

void RecordThroughput(const std::string& figure, const Throughput& t, Side side, int round,
                      const Options& o, Results& out) {
  const std::string& f = figure;
  // The leading digit orders the table: "receive" is figure 1 and any other name figure 2. Keys
  // take the form "send.fps", and labels "2 send: frames from the host".
  const std::string n = figure == "receive" ? "1 " : "2 ";
  out.Add(f + ".fps", n + f + ": frames " + (figure == "receive" ? "to the host" : "from the host"),
          "frames/s", side, t.frames_per_s);
  out.Add(f + ".cpu", n + f + ": CPU of the host side", "CPU-s/100k frames", side,
          t.cpu_s_per_100k);
  // Allocations carry "6 " so they sort with figure 6 rather than with their own figure.
  out.Add(f + ".alloc", "6 " + f + ": heap allocations", "per frame", side, t.allocs_per_frame);
  out.AddIntegrity(f, side, t.integrity);
  Progress(o, "  round %d  %-8s %-7s %10.0f frames/s  %.3f CPU-s/100k  %s allocs/frame%s\n", round,
           figure.c_str(), SideName(side), t.frames_per_s, t.cpu_s_per_100k,
           Number(t.allocs_per_frame).c_str(),
           t.capped ? "  (time cap: frames not sent or delivered are cut)" : "");
}

}  // namespace zrccc::bench
