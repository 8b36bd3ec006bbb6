#pragma once
/// Building blocks shared by the thread loops: the stop poll, queue writes with retries and
/// the mapping of queue statuses to the detail of errors 10 and 11.

#include <cstdint>
#include <span>

#include "contracts/codes.h"
#include "platform/platform.h"
#include "queue/msg_queue.h"

namespace zrccc {

/// Traffic writes wait this long per attempt, at most kWriteAttempts times.
inline constexpr std::uint32_t kWriteTimeoutMs = 250;
inline constexpr int kWriteAttempts = 4;
/// Writes to the status queue (failure reports and final status records).
inline constexpr std::uint32_t kStatusWriteTimeoutMs = 150;
/// Queue reads of an idle worker have no time limit: the worker's stop event cuts them short,
/// so a stop is seen at once and an idle worker never wakes for nothing.
inline constexpr std::uint32_t kIdleReadTimeoutMs = kInfiniteWait;

enum class StopPoll { kRun, kStop, kFailed };
struct StopPollResult {
  StopPoll what;
  OsError error;  // set with kFailed
};

/// Polls the stop event without waiting.
inline StopPollResult PollStop(Platform& platform, EventHandle stop_event) {
  WaitResult r = platform.WaitEvent(stop_event, 0);
  if (r.status == kWaitSignalled) return {StopPoll::kStop, 0};
  if (r.status == kWaitFailed) return {StopPoll::kFailed, r.error};
  return {StopPoll::kRun, 0};
}

enum class Await {
  kRecord,   // a record arrived
  kNothing,  // the read timed out: poll again
  kEnd,      // the thread must end: error kErrNone when its stop event was seen, else
             // kErrUnknown (the stop poll failed) or kErrQueueRead with its detail
};
struct AwaitResult {
  Await what;
  std::uint32_t length = 0;  // bytes of the record, with kRecord
  std::uint32_t error = 0;
  std::uint32_t detail = 0;
};

/// One idle pass of a worker: polls the stop event without waiting, then waits up to
/// `timeout_ms` for one record of at most `capacity` bytes, or until the stop event is set.
inline AwaitResult AwaitRecord(Platform& platform, EventHandle stop_event, MsgQueue& queue,
                               void* buffer, std::uint32_t capacity,
                               std::uint32_t timeout_ms = kIdleReadTimeoutMs) {
  const StopPollResult poll = PollStop(platform, stop_event);
  if (poll.what == StopPoll::kStop) return {Await::kEnd};
  if (poll.what == StopPoll::kFailed) return {Await::kEnd, 0, kErrUnknown, poll.error};
  AwaitResult result{Await::kRecord};
  OsError error = 0;
  const WaitTarget stop[] = {{stop_event, nullptr}};
  const std::uint32_t status =
      queue.Read(buffer, capacity, &result.length, timeout_ms, &error, stop);
  if (status == kQueueTimeout) return {Await::kNothing};
  if (const QueueFailure f = ReadFailure(status, error); f.failed) {
    return {Await::kEnd, 0, kErrQueueRead, f.detail};
  }
  return result;
}

/// Writes one record, retrying time-outs: at most `attempts` attempts of `timeout_ms` each,
/// each to the queue that `pick()` names just before it; a null queue drops the record,
/// which counts as written. Fails with detail 258 after the last time-out, 0 for a closed
/// queue, the OS error for a failed wait.
template <typename PickQueue>
QueueFailure WriteWithRetriesTo(PickQueue pick, const void* data, std::uint32_t length,
                                std::uint32_t timeout_ms = kWriteTimeoutMs,
                                int attempts = kWriteAttempts) {
  for (int attempt = 1;; ++attempt) {
    MsgQueue* queue = pick();
    if (queue == nullptr) return {};
    OsError error = 0;
    const std::uint32_t status = queue->Write(data, length, timeout_ms, &error);
    if (status == kQueueOk) return {};
    if (status == kQueueTimeout) {
      if (attempt >= attempts) return {true, kQueueTimeout};
      continue;
    }
    if (status == kQueueClosed) return {true, 0};
    return {true, error};
  }
}

/// WriteWithRetriesTo for one fixed queue.
inline QueueFailure WriteWithRetries(MsgQueue& queue, const void* data, std::uint32_t length,
                                     std::uint32_t timeout_ms = kWriteTimeoutMs,
                                     int attempts = kWriteAttempts) {
  return WriteWithRetriesTo([&queue] { return &queue; }, data, length, timeout_ms, attempts);
}

/// How a worker's loop ended: error kErrNone when it saw its stop event, else the error and
/// detail of its exit code.
struct WorkerEnd {
  std::uint32_t error = kErrNone;
  std::uint32_t detail = 0;
};

/// The skeleton every thread shares: signals its start, runs `loop` (which returns its
/// WorkerEnd) and returns the exit code. A failure is handed to `finish(exit_code, end)`
/// first, which posts whatever final record the thread leaves. The caller copies what it
/// needs of its argument block before, since the block may change once the start is set.
template <typename Loop, typename Finish>
std::uint32_t RunWorker(Platform& platform, EventHandle startup_event, std::uint32_t thread,
                        Loop&& loop, Finish&& finish) {
  if (OsError e = platform.SetEvent(startup_event)) return StartUpFailureCode(thread, e);
  const WorkerEnd end = loop();
  if (end.error == kErrNone) return StoppedCode(thread);
  const std::uint32_t exit_code = FailureCode(thread, end.error, end.detail);
  finish(exit_code, end);
  return exit_code;
}

/// The loop of a worker that serves one queue: waits for a record (or its stop event) and
/// hands each to `step(length)`, until the stop, a failed read, or a step that returns a
/// failure (as error kErrQueueWrite with its detail, or any WorkerEnd it gives).
template <typename Step>
WorkerEnd ServeQueue(Platform& platform, EventHandle stop_event, MsgQueue& queue, void* buffer,
                     std::uint32_t capacity, Step&& step) {
  for (;;) {
    const AwaitResult next = AwaitRecord(platform, stop_event, queue, buffer, capacity);
    if (next.what == Await::kNothing) continue;
    if (next.what == Await::kEnd) return {next.error, next.detail};
    const WorkerEnd end = step(next.length);
    if (end.error != kErrNone) return end;
  }
}

/// A failed write as a WorkerEnd (error 11), or the run going on (kErrNone).
inline WorkerEnd EndIfFailed(QueueFailure f) {
  return f.failed ? WorkerEnd{kErrQueueWrite, f.detail} : WorkerEnd{};
}

/// Writes a thread's final status record: once, only while the status queue is open, and
/// with its result ignored.
inline void PostFinalStatus(MsgQueue& status_queue, std::span<const std::uint8_t> record) {
  if (status_queue.IsClosed()) return;
  (void)status_queue.Write(record.data(), static_cast<std::uint32_t>(record.size()),
                           kStatusWriteTimeoutMs);
}

}  // namespace zrccc
