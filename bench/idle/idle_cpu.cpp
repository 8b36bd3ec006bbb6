// Measures the processor time the library uses with the link open and no traffic: opens the
// exported class on a pseudo-terminal and, over an idle window (10 s unless given in seconds
// as the first argument), reads the run time of every thread of the process from
// /proc/self/task/*/schedstat (nanoseconds) and, for comparison, user + system time from
// /proc/self/stat (clock ticks, too coarse to judge fractions of a percent by). Prints the
// share of one processor; exits 1 when the schedstat figure is 1% or more.
//
//   ./bench/idle/zrccc_idle_cpu   # "idle: 0.55% of one processor over 10.0 s (ticks: 0.50%) ..."

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tools/converter_peer/converter_peer.h"
#include "zrccc/zrccc.h"

namespace {

/// User + system time of the whole process, in clock ticks (fields 14 and 15).
long ProcessTicks() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces; count fields after its closing parenthesis.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

/// Nanoseconds on a processor summed over the process's threads (first schedstat field).
/// The idle window starts and ends with the same threads, so none is missed.
unsigned long long ThreadsRunNs() {
  unsigned long long sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  zrccc::tools::ConverterPeer peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 2;
  }
  ZURIvaDozidevidOvero link(peer.device_path().c_str());
  unsigned char own = 0, filter = 0;
  if (std::uint32_t rc = link.ZRCCC_Open(nullptr, 115200, 12, 16, &own, &filter); rc != 0) {
    std::fprintf(stderr, "open failed: %u\n", rc);
    return 2;
  }

  using Clock = std::chrono::steady_clock;
  const long ticks_before = ProcessTicks();
  const unsigned long long ns_before = ThreadsRunNs();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const unsigned long long ns = ThreadsRunNs() - ns_before;
  const long ticks = ProcessTicks() - ticks_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();

  const auto close_start = Clock::now();
  link.ZRCCC_Close();
  const double close_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - close_start).count();

  const double tick_cpu = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double percent = 100.0 * static_cast<double>(ns) / 1e9 / wall;
  std::printf("idle: %.2f%% of one processor over %.1f s (ticks: %.2f%%); close took %.0f ms\n",
              percent, wall, 100.0 * tick_cpu / wall, close_ms);
  return percent < 1.0 ? 0 : 1;
}
