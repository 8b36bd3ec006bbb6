// Watchdog (thread 0): reports ended workers and forwards status records to the host.

#include <array>
#include <cstdint>
#include <span>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"
#include "host/records.h"
#include "host/watchdog_report.h"

namespace zrccc {

std::uint32_t WatchdogThread(void* arg) {
  const auto& args = *static_cast<const WatchdogArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  const auto workers = args.workers;
  MsgQueue& status_queue = *args.status_queue;
  MsgQueue& host_rx_queue = *args.host_rx_queue;
  if (OsError e = platform.SetEvent(args.startup_event)) {
    return StartUpFailureCode(kThreadWatchdog, e);
  }

  HostMessage report{};
  CanRecord record{};
  std::uint32_t error = kErrNone;
  std::uint32_t detail = 0;
  while (error == kErrNone) {
    const StopPollResult poll = PollStop(platform, stop_event);
    if (poll.what == StopPoll::kStop) break;
    if (poll.what == StopPoll::kFailed) {
      error = kErrUnknown;
      detail = poll.error;
      break;
    }

    // An ended worker is reported on every pass; only the last report of a pass decides
    // whether the host can still be reached.
    QueueFailure last_report{};
    // The status read below is cut short by the stop event and by the end of any worker
    // still running; while all run it has no time limit, so an idle watchdog never wakes.
    std::array<WaitTarget, 1 + kThreadCount - 1> wake{};
    std::size_t wake_count = 0;
    wake[wake_count++].event = stop_event;
    bool any_ended = false;
    for (ThreadHandle worker : workers) {
      std::uint32_t exit_code = 0;
      if (OsError e = platform.GetThreadExitCode(worker, &exit_code)) {
        error = kErrUnknown;
        detail = e;
        break;
      }
      if (exit_code == kStillActive) {
        wake[wake_count++].thread = worker;
        continue;
      }
      any_ended = true;
      ExitReport(exit_code, report);
      last_report = WriteWithRetries(host_rx_queue, report.bytes(),
                                     static_cast<std::uint32_t>(report.wire_size()));
    }
    if (error != kErrNone) break;
    if (last_report.failed) {
      error = kErrQueueWrite;
      detail = last_report.detail;
      break;
    }

    record.header.code.set(0);
    std::uint32_t received = 0;
    OsError read_error = 0;
    // Once a worker has ended, passes come every kWatchdogReadTimeoutMs to report it again.
    const std::uint32_t status =
        status_queue.Read(record.bytes(), sizeof record, &received,
                          any_ended ? kWatchdogReadTimeoutMs : kInfiniteWait, &read_error,
                          std::span<const WaitTarget>(wake.data(), wake_count));
    if (status == kQueueTimeout) continue;
    if (const QueueFailure f = ReadFailure(status, read_error); f.failed) {
      error = kErrQueueRead;
      detail = f.detail;
      break;
    }
    if (record.header.code.get() == 0) continue;

    ReportFromStatus(std::span<const std::uint8_t>(record.bytes(), received), report);
    const QueueFailure f = WriteWithRetries(host_rx_queue, report.bytes(),
                                            static_cast<std::uint32_t>(report.wire_size()));
    if (f.failed) {
      error = kErrQueueWrite;
      detail = f.detail;
    }
  }

  if (error == kErrNone) return StoppedCode(kThreadWatchdog);
  const std::uint32_t exit_code = FailureCode(kThreadWatchdog, error, detail);
  if (host_rx_queue.IsClosed()) return exit_code;
  FinalReport(exit_code, report);
  (void)host_rx_queue.Write(report.bytes(), static_cast<std::uint32_t>(report.wire_size()),
                            kWriteTimeoutMs);
  return exit_code;
}

}  // namespace zrccc
