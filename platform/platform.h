#pragma once
/// The operating system as the library sees it: one narrow interface, passed by reference to
/// whoever needs it. `LinuxPlatform` (linux_platform.h) and `Win32Platform`
/// (win32_platform.h) are the real implementations, `MakeDefaultPlatform`
/// (default_platform.h) gives the one of the system the library is built for;
/// `FaultyPlatform` (faulty_platform.h) wraps any implementation and fails chosen calls.
///
/// Conventions shared by every operation:
/// - An `OsError` is 0 on success, otherwise the operating system's error number (errno on
///   Linux, GetLastError on Windows; Windows' numbers pass 255). A failure carries its error
///   in its return value and nowhere else: no "last error" is kept to be read later.
/// - Waits return `kWaitSignalled` (0), `kWaitTimeout` (258) or `kWaitFailed` (0xFFFFFFFF),
///   with the OS error beside a failure. Every time-out runs on the platform's monotonic
///   clock, `Now()`: a caller that keeps a deadline of its own reads that clock, never
///   another, so a test double that moves the clock moves its deadlines with it.
/// - Handles are opaque; a null handle is the invalid handle.
///
/// Termination: `TerminateThread` never kills a thread. It fixes the thread's exit code and
/// marks it terminated; from then on every wait, sleep and port operation made by that thread
/// fails at once with the platform's cancel error (ECANCELED on Linux,
/// ERROR_OPERATION_ABORTED on Windows), so the thread runs to its end quickly. `CloseThread` joins
/// the thread, so nothing the thread may still touch is freed before it has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zrccc {

struct PlatformPort;
struct PlatformThread;
struct PlatformEvent;
struct PlatformLock;

using PortHandle = PlatformPort*;
using ThreadHandle = PlatformThread*;
using EventHandle = PlatformEvent*;
using LockHandle = PlatformLock*;

using OsError = std::uint32_t;

/// A reading of the platform's monotonic clock: the time since an epoch of the platform's
/// choosing, fixed for the life of the process. Only differences between two readings of one
/// platform mean anything. Nanoseconds in 64 bits, whatever the width of `long`.
using MonotonicTime = std::chrono::duration<std::int64_t, std::nano>;

inline constexpr std::uint32_t kWaitSignalled = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

/// A wait with this time-out waits until the object is signalled. A wait with a time-out of
/// 0 only looks: it never blocks and never sleeps.
inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFFu;

/// Exit code of a thread that is still running.
inline constexpr std::uint32_t kStillActive = 259;

struct WaitResult {
  std::uint32_t status = kWaitFailed;  // kWaitSignalled, kWaitTimeout or kWaitFailed
  OsError error = 0;                   // set when status is kWaitFailed
  std::uint32_t index = 0;             // WaitAny: the target that was signalled
};

/// One object of a WaitAny: an event (signalled while set; an auto-reset event is reset by
/// the wait that returns it) or a thread (signalled once its routine has returned). Exactly
/// one of the two is set.
struct WaitTarget {
  EventHandle event = nullptr;
  ThreadHandle thread = nullptr;
};
/// The most targets one WaitAny takes.
inline constexpr std::size_t kMaxWaitTargets = 8;

/// The port settings the library changes; everything else keeps what the device had.
struct SerialSettings {
  std::uint32_t baud_rate = 0;
  std::uint8_t byte_size = 8;
  std::uint8_t parity = 0;     // 0 none, 1 odd, 2 even
  std::uint8_t stop_bits = 0;  // 0 one, 1 one and a half, 2 two
  bool parity_check = false;
  bool null_stripping = false;
  bool dtr_enable = false;
};

/// Read and write time-outs in milliseconds. A read interval of 0xFFFFFFFF with zero read
/// multiplier and constant asks for reads that return at once with whatever has arrived;
/// such a read may wait a few milliseconds for the first byte so that an idle reader does not
/// spin. Zero write values mean writes return when all bytes are written.
struct SerialTimeouts {
  std::uint32_t read_interval = 0;
  std::uint32_t read_total_multiplier = 0;
  std::uint32_t read_total_constant = 0;
  std::uint32_t write_total_multiplier = 0;
  std::uint32_t write_total_constant = 0;
};

/// A thread's routine; its return value becomes the thread's exit code.
using ThreadRoutine = std::uint32_t (*)(void* arg);

class Platform {
 public:
  virtual ~Platform() = default;

  // Serial device. `name` is the library's port name ("COM1:"), which opens the device the
  // real platforms are constructed with. The device is opened for reading and writing and
  // not shared.
  virtual OsError OpenSerial(const char* name, PortHandle* port) = 0;
  virtual OsError GetSerialSettings(PortHandle port, SerialSettings* settings) = 0;
  virtual OsError SetSerialSettings(PortHandle port, const SerialSettings& settings) = 0;
  virtual OsError SetSerialTimeouts(PortHandle port, const SerialTimeouts& timeouts) = 0;
  /// Reads up to `length` bytes; `*got` is 0 when nothing arrived in the time-outs' window.
  /// `wake`, when not null, cuts short a wait for the first byte: the read returns with
  /// `*got` 0 as soon as that event is set (it is not reset). With the "return at once"
  /// time-outs and a `wake` event, an idle read waits for a byte or the event, however long.
  virtual OsError ReadSerial(PortHandle port, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t* got, EventHandle wake) = 0;
  /// Writes all `length` bytes unless an error occurs; `*written` counts what was written.
  virtual OsError WriteSerial(PortHandle port, const std::uint8_t* data, std::uint32_t length,
                              std::uint32_t* written) = 0;
  virtual OsError CloseSerial(PortHandle port) = 0;

  // Threads. A thread's exit code reads kStillActive while it runs.
  virtual OsError CreateThread(ThreadRoutine routine, void* arg, ThreadHandle* thread) = 0;
  /// Raises the thread to the highest ("time critical") priority the process may use; where
  /// the process may not raise priorities at all this succeeds and changes nothing.
  virtual OsError SetThreadTimeCritical(ThreadHandle thread) = 0;
  virtual OsError GetThreadExitCode(ThreadHandle thread, std::uint32_t* exit_code) = 0;
  /// See "Termination" above. The exit code reads `exit_code` from this call on.
  virtual OsError TerminateThread(ThreadHandle thread, std::uint32_t exit_code) = 0;
  /// Signalled once the thread's routine has returned.
  virtual WaitResult WaitThread(ThreadHandle thread, std::uint32_t timeout_ms) = 0;
  /// Joins the thread (see "Termination") and frees the handle.
  virtual void CloseThread(ThreadHandle thread) = 0;
  /// The handle of the calling thread when the platform created it, else null.
  virtual ThreadHandle CurrentThread() = 0;

  // Events: auto-reset events wake one waiter per set and reset themselves; manual-reset
  // events stay set until reset.
  virtual OsError CreateEvent(bool manual_reset, bool initially_set, EventHandle* event) = 0;
  virtual OsError SetEvent(EventHandle event) = 0;
  virtual OsError ResetEvent(EventHandle event) = 0;
  virtual WaitResult WaitEvent(EventHandle event, std::uint32_t timeout_ms) = 0;
  /// Waits until any of the targets (at most kMaxWaitTargets) is signalled; `index` names
  /// it, the lowest when several are. Only that one is consumed.
  virtual WaitResult WaitAny(std::span<const WaitTarget> targets, std::uint32_t timeout_ms) = 0;
  virtual void CloseEvent(EventHandle event) = 0;

  // Critical sections: non-recursive, never held across a wait.
  virtual OsError CreateLock(LockHandle* lock) = 0;
  virtual void EnterLock(LockHandle lock) = 0;
  virtual void LeaveLock(LockHandle lock) = 0;
  virtual void DeleteLock(LockHandle lock) = 0;

  /// Fails at once with the cancel error in a terminated thread.
  virtual OsError Sleep(std::uint32_t ms) = 0;
  /// The monotonic clock that every time-out of this platform runs on: it never goes back,
  /// whatever is done to the wall clock. Never fails; any thread may call it.
  virtual MonotonicTime Now() = 0;
  /// Writes the OS's text for `error` (NUL-terminated, cut to fit); false when the OS has no
  /// text for that number.
  virtual bool ErrorText(OsError error, char* out, std::size_t capacity) = 0;
};

/// Holds a critical section for the lifetime of a scope.
class LockGuard {
 public:
  LockGuard(Platform& platform, LockHandle lock) : platform_(platform), lock_(lock) {
    platform_.EnterLock(lock_);
  }
  ~LockGuard() { platform_.LeaveLock(lock_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Platform& platform_;
  LockHandle lock_;
};

}  // namespace zrccc
