// Figure 5, idle: the host open and no traffic, for --idle-seconds. The share of one
// processor the host's threads use and their wake-ups (context switches) per second. The
// library's threads are those ZRCCC_Open started; the plain host is one thread in poll on its
// device.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/link/figures.h"
#include "bench/link/library_link.h"
#include "bench/link/probes.h"
#include "bench/link/traffic.h"
#include "tools/pty/pty_pair.h"

namespace zrccc::bench {
namespace {

struct Idle {
  double cpu_percent = 0;
  double wakeups_per_s = 0;
  std::size_t threads = 0;
};

/// The plain host at rest: a thread in poll on the device, until the destructor wakes it
/// through a pipe.
class PlainWaiter {
 public:
  explicit PlainWaiter(const std::string& device) : fd_(OpenDevice(device)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    std::atomic<pid_t> tid{0};
    thread_ = std::thread([this, &tid] {
      tid.store(ThreadId());
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
      }
    });
    while (tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tid_ = tid.load();
  }
  ~PlainWaiter() {
    if (thread_.joinable()) {
      const char b = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {wake_[0], wake_[1], fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  PlainWaiter(const PlainWaiter&) = delete;
  PlainWaiter& operator=(const PlainWaiter&) = delete;

  /// The waiting thread; 0 when it could not be started.
  pid_t thread() const { return tid_; }

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  pid_t tid_ = 0;
};

/// The figures of `measured` over the idle window.
Idle Measure(const std::vector<pid_t>& measured, const Options& o) {
  Idle r;
  r.threads = measured.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start
  const ThreadUsage before = UsageOf(measured);
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(Seconds(o.idle_s));
  const ThreadUsage used = UsageOf(measured) - before;
  const double wall = Seconds(Clock::now() - t0).count();
  r.cpu_percent = 100.0 * static_cast<double>(used.run_ns) / 1e9 / wall;
  r.wakeups_per_s = static_cast<double>(used.switches) / wall;
  return r;
}

Idle IdleRun(Side side, const Options& o) {
  tools::PtyPair pty;
  if (!pty.ok()) return Idle{};
  if (side == Side::kLibrary) {
    LibraryLink lib;
    if (!lib.Open(pty.slave_path(), 115200)) return Idle{};
    return Measure(lib.threads(), o);
  }
  PlainWaiter waiter(pty.slave_path());
  if (waiter.thread() == 0) return Idle{};
  return Measure({waiter.thread()}, o);
}

}  // namespace

void RunIdle(Side side, int round, const Options& o, Results& out) {
  const Idle i = IdleRun(side, o);
  out.Add("idle.cpu", "5 idle: CPU of its threads", "% of a core", side, i.cpu_percent);
  out.Add("idle.wake", "5 idle: wake-ups", "per s", side, i.wakeups_per_s);
  Progress(o, "  round %d  idle     %-7s %.2f%% of a core, %.1f wake-ups/s (%zu threads)\n", round,
           SideName(side), i.cpu_percent, i.wakeups_per_s, i.threads);
}

}  // namespace zrccc::bench
