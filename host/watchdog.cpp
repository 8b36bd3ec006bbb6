// Watchdog (thread 0): reports ended workers and forwards status records to the host.

#include <array>
#include <cstdint>
#include <span>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "host/watchdog_report.h"

namespace zrccc {
namespace {

/// Once a worker has ended, a pass lasts this long: the wait for a status record between two
/// rounds of exit reports.
constexpr std::uint32_t kWatchdogReadTimeoutMs = 100;

}  // namespace

std::uint32_t WatchdogThread(void* arg) {
  const auto& args = *static_cast<const WatchdogArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  const auto workers = args.workers;
  MsgQueue& status_queue = *args.status_queue;
  MsgQueue& host_rx_queue = *args.host_rx_queue;

  HostMessage report{};
  CanRecord record{};
  auto write_report = [&] {
    return WriteWithRetries(host_rx_queue, report.bytes(),
                            static_cast<std::uint32_t>(report.wire_size()));
  };
  // One pass: report every ended worker, then forward at most one status record.
  auto watch = [&]() -> WorkerEnd {
    for (;;) {
      const StopPollResult poll = PollStop(platform, stop_event);
      if (poll.what == StopPoll::kStop) return {};
      if (poll.what == StopPoll::kFailed) return {kErrUnknown, poll.error};

      // An ended worker is reported on every pass; only the last report of a pass decides
      // whether the host can still be reached. The status read below is cut short by the
      // stop event and by the end of any worker still running; while all run it has no
      // time limit, so an idle watchdog never wakes.
      QueueFailure last_report{};
      std::array<WaitTarget, kThreadCount> wake{};
      std::size_t wake_count = 0;
      wake[wake_count++].event = stop_event;
      bool any_ended = false;
      for (ThreadHandle worker : workers) {
        std::uint32_t exit_code = 0;
        if (OsError e = platform.GetThreadExitCode(worker, &exit_code)) return {kErrUnknown, e};
        if (exit_code == kStillActive) {
          wake[wake_count++].thread = worker;
          continue;
        }
        any_ended = true;
        ExitReport(exit_code, report);
        last_report = write_report();
      }
      if (last_report.failed) return {kErrQueueWrite, last_report.detail};

      // Once a worker has ended, passes come every kWatchdogReadTimeoutMs to report it again.
      record.header.code.set(0);
      std::uint32_t received = 0;
      OsError read_error = 0;
      const std::uint32_t status =
          status_queue.Read(record.bytes(), sizeof record, &received,
                            any_ended ? kWatchdogReadTimeoutMs : kInfiniteWait, &read_error,
                            std::span<const WaitTarget>(wake.data(), wake_count));
      if (status == kQueueTimeout) continue;
      if (const QueueFailure f = ReadFailure(status, read_error); f.failed) {
        return {kErrQueueRead, f.detail};
      }
      if (record.header.code.get() == 0) continue;

      ReportFromStatus(std::span<const std::uint8_t>(record.bytes(), received), report);
      if (const QueueFailure f = write_report(); f.failed) return {kErrQueueWrite, f.detail};
    }
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd) {
    if (host_rx_queue.IsClosed()) return;
    FinalReport(exit_code, report);
    (void)host_rx_queue.Write(report.bytes(), static_cast<std::uint32_t>(report.wire_size()),
                              kWriteTimeoutMs);
  };
  return RunWorker(platform, args.startup_event, kThreadWatchdog, watch, finish);
}

}  // namespace zrccc
