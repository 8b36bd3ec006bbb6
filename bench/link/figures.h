#pragma once
/// The link benchmark's figures, one file each; link_bench.cpp lists them in the order they
/// run and print, and says what each measures. Each Run* function is one run of one side
/// (Figure::run): it sets up its own pseudo-terminal or simulator, measures, adds its values
/// and integrity to `out` and prints its progress line. The plain side does the same work as
/// the library in a loop of its own, on the same kind of device.

#include "bench/link/runner.h"

namespace zrccc::bench {

void RunReceive(Side side, int round, const Options& o, Results& out);  // 1 (and 6)
void RunSend(Side side, int round, const Options& o, Results& out);     // 2 (and 6)
void RunLatency(Side side, int round, const Options& o, Results& out);  // 3
void RunTp510(Side side, int round, const Options& o, Results& out);    // 4
void RunIdle(Side side, int round, const Options& o, Results& out);     // 5
/// Figure 7, once per line rate of --paced-bauds; for the first --paced-rounds rounds.
void RunPaced(Side side, int round, const Options& o, Results& out);
int PacedRounds(const Options& o);

}  // namespace zrccc::bench
