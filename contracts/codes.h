#pragma once
/// Composite codes: every failure of the library, returned by a method or left as a thread's
/// exit code, is kind × 1,000,000,000 + thread × 100,000,000 + error × 100,000 + detail.
/// Codes are built only by MakeCode and taken apart only by SplitCode.

#include <cstdint>

namespace zrccc {

enum Kind : std::uint32_t {
  kKindSelfTerminated = 0,
  kKindUnknownState = 1,
  kKindUnhandledError = 2,
  kKindStartUpError = 3,
  kKindTerminatedByParent = 4,
};

/// Thread numbers; also the index of each thread's handle in the core.
enum ThreadId : std::uint32_t {
  kThreadWatchdog = 0,
  kThreadMainTx = 1,
  kThreadMainRx = 2,
  kThreadSerialTx = 3,
  kThreadSerialRx = 4,
  kThreadTpTx = 5,
  kThreadTpRx = 6,
};
inline constexpr std::uint32_t kThreadCount = 7;

enum ErrorId : std::uint32_t {
  kErrNone = 0,
  kErrUnknown = 1,
  kErrComPort = 2,
  kErrNoMemory = 3,
  kErrAlreadyOpen = 4,
  kErrClosed = 5,
  kErrQueues = 6,
  kErrEvents = 7,
  kErrThreadArgs = 8,
  kErrThreads = 9,
  kErrQueueRead = 10,
  kErrQueueWrite = 11,
  kErrTpTransmit = 12,
  kErrTpReceive = 13,
  kErrNetwork = 14,
};

/// Abort reasons of a failed multipacket transfer (detail of errors 12 and 13).
enum AbortReason : std::uint8_t {
  kAbortNone = 0,
  kAbortByPeer = 1,
  kAbortTimeout = 2,
  kAbortTooManyRetransmits = 3,
  kAbortUnexpectedData = 4,
  kAbortLostSync = 5,
  kAbortNoResources = 6,
};

constexpr std::uint32_t MakeCode(std::uint32_t kind, std::uint32_t thread, std::uint32_t error,
                                 std::uint32_t detail) {
  return kind * 1'000'000'000u + thread * 100'000'000u + error * 100'000u + detail;
}

struct CodeFields {
  std::uint32_t kind;
  std::uint32_t thread;
  std::uint32_t error;
  std::uint32_t detail;
};

constexpr CodeFields SplitCode(std::uint32_t code) {
  return {code / 1'000'000'000u, (code % 1'000'000'000u) / 100'000'000u,
          (code % 100'000'000u) / 100'000u, code % 100'000u};
}

/// The exit code of worker `thread` stopped by its stop event (the watchdog's is 0).
constexpr std::uint32_t StoppedCode(std::uint32_t thread) {
  return MakeCode(kKindSelfTerminated, thread, kErrNone, 0);
}
/// A running thread's failure.
constexpr std::uint32_t FailureCode(std::uint32_t thread, std::uint32_t error,
                                    std::uint32_t detail) {
  return MakeCode(kKindUnhandledError, thread, error, detail);
}
/// A thread that could not signal its start.
constexpr std::uint32_t StartUpFailureCode(std::uint32_t thread, std::uint32_t os_error) {
  return MakeCode(kKindStartUpError, thread, kErrNone, os_error);
}
/// The exit code given to a thread that Close has to terminate.
inline constexpr std::uint32_t kTerminatedByParentCode =
    MakeCode(kKindTerminatedByParent, 0, kErrNone, 0);

/// Codes returned by the exported methods.
inline constexpr std::uint32_t kCodeOk = 0;
inline constexpr std::uint32_t kCodeAlreadyOpen = MakeCode(0, 0, kErrAlreadyOpen, 0);
inline constexpr std::uint32_t kCodeClosed = MakeCode(0, 0, kErrClosed, 0);

static_assert(MakeCode(2, 2, 10, 128) == 2'201'000'128u);
static_assert(kTerminatedByParentCode == 4'000'000'000u);

}  // namespace zrccc
