#pragma once
/// LinuxPlatform: the real `Platform` on Linux (POSIX threads, termios, poll).
///
/// Any number of threads may call any operation at once, except that one handle must not
/// be closed while another call uses it, and a thread must not close its own handle.
/// Errors are errno values, returned by the call that failed.
///
/// Port names: "COM1:" (colon optional), the library's port, names the device path the
/// platform was constructed with; a platform constructed without one has no such port. A
/// name that starts with '/' is used as the device path itself. Any other name fails with
/// ENOENT. The platform never consults the environment. The device is opened
/// read+write, non-blocking, without becoming the controlling terminal, and locked with an
/// exclusive flock: a second OpenSerial of the same device fails with EBUSY until the first
/// handle is closed.
///
/// Serial time-outs follow the usual serial-port model: a total read time-out of
/// multiplier x length + constant, an interval time-out between bytes, and the "return at
/// once" read (interval 0xFFFFFFFF, multiplier and constant 0). The latter waits for the
/// first byte when nothing is buffered, so that a reader polling an idle line does not spin:
/// until the byte or the read's wake event comes when a wake event is given, else up to
/// kIdleReadWaitMs. Reads fetch what the device holds in one system
/// call into a per-port buffer of kPortReadBufferSize bytes and hand it out `length` bytes
/// at a time. A hang-up (the other side of a pseudo-terminal closed) fails the read with EIO.
/// Writes wait in poll slices of at most kPortPollSliceMs; a write whose total time-out
/// (multiplier x length + constant, when either is non-zero) runs out fails with ETIMEDOUT
/// and reports in `*written` what went out. Only one thread may read and one thread may
/// write a port at a time.
///
/// Waits: a time-out of kInfiniteWait never expires; a time-out of 0 only looks; any other
/// time-out is honoured on the monotonic clock and never ends early. A terminated thread's
/// waits, sleeps, reads and writes fail with ECANCELED, at once, or within kPortPollSliceMs
/// when blocked writing to a full port. Events that a port read waits for, and threads that
/// read a port, hold an eventfd each, made on first use.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace zrccc {

/// How long a "return at once" read waits for the first byte when nothing is buffered. A byte
/// that arrives ends the wait at once; the wait only bounds how long a reader polling an idle
/// line takes to look at anything else, such as its stop event: the same bound as the idle
/// queue reads of the library's other threads, which keeps an idle library well under 1% of
/// a processor.
inline constexpr std::uint32_t kIdleReadWaitMs = 50;
/// Longest single poll of a port read or write; bounds how late a terminated thread that is
/// blocked on the port notices its termination.
inline constexpr std::uint32_t kPortPollSliceMs = 50;
/// Bytes fetched from the device by one read system call.
inline constexpr std::size_t kPortReadBufferSize = 4096;
/// SCHED_FIFO priority of a "time critical" thread under TimeCritical::kRealTime: high enough
/// to run ahead of normal threads, low enough to stay below the kernel's own real-time
/// threads.
inline constexpr int kTimeCriticalFifoPriority = 40;

struct PlatformWaitable;
struct PortWake;

class LinuxPlatform final : public Platform {
 public:
  /// What SetThreadTimeCritical does. A real-time thread preempts whoever wakes it, so each
  /// hand-off to it moves it to another processor, which may first have to leave its idle
  /// state: measured on a 2-processor machine, sending through the library ran at half the
  /// frame rate with four times the latency when the serial transmit thread was made
  /// real-time. The default therefore leaves the thread at normal priority; a system that
  /// needs the thread ahead of other processes' work may ask for SCHED_FIFO.
  enum class TimeCritical : std::uint8_t {
    kNormalPriority,  // succeeds and changes nothing
    kRealTime,        // SCHED_FIFO at kTimeCriticalFifoPriority where the process may
  };

  /// `device` is the path that the library's port "COM1:" opens; empty: no such device.
  explicit LinuxPlatform(std::string device = {},
                         TimeCritical time_critical = TimeCritical::kNormalPriority)
      : device_(std::move(device)), time_critical_(time_critical) {}
  /// Every handle created by this platform must have been closed before.
  ~LinuxPlatform() override = default;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  OsError OpenSerial(const char* name, PortHandle* port) override;
  OsError GetSerialSettings(PortHandle port, SerialSettings* settings) override;
  OsError SetSerialSettings(PortHandle port, const SerialSettings& settings) override;
  OsError SetSerialTimeouts(PortHandle port, const SerialTimeouts& timeouts) override;
  OsError ReadSerial(PortHandle port, std::uint8_t* buffer, std::uint32_t length,
                     std::uint32_t* got, EventHandle wake) override;
  OsError WriteSerial(PortHandle port, const std::uint8_t* data, std::uint32_t length,
                      std::uint32_t* written) override;
  OsError CloseSerial(PortHandle port) override;

  OsError CreateThread(ThreadRoutine routine, void* arg, ThreadHandle* thread) override;
  OsError SetThreadTimeCritical(ThreadHandle thread) override;
  OsError GetThreadExitCode(ThreadHandle thread, std::uint32_t* exit_code) override;
  OsError TerminateThread(ThreadHandle thread, std::uint32_t exit_code) override;
  WaitResult WaitThread(ThreadHandle thread, std::uint32_t timeout_ms) override;
  void CloseThread(ThreadHandle thread) override;
  ThreadHandle CurrentThread() override;

  OsError CreateEvent(bool manual_reset, bool initially_set, EventHandle* event) override;
  OsError SetEvent(EventHandle event) override;
  OsError ResetEvent(EventHandle event) override;
  WaitResult WaitEvent(EventHandle event, std::uint32_t timeout_ms) override;
  WaitResult WaitAny(std::span<const WaitTarget> targets, std::uint32_t timeout_ms) override;
  void CloseEvent(EventHandle event) override;

  OsError CreateLock(LockHandle* lock) override;
  void EnterLock(LockHandle lock) override;
  void LeaveLock(LockHandle lock) override;
  void DeleteLock(LockHandle lock) override;

  OsError Sleep(std::uint32_t ms) override;
  MonotonicTime Now() override;
  bool ErrorText(OsError error, char* out, std::size_t capacity) override;

 private:
  // Every live event and thread, so that terminating a thread can wake it wherever it
  // waits. Lock order: registry_mutex_, then a waitable's own mutex.
  void Register(PlatformWaitable* w);
  void Unregister(PlatformWaitable* w);
  void WakeAllWaiters();
  /// The descriptors a port wait of the calling thread polls besides the port.
  OsError PortWakeFor(EventHandle wake, PortWake* out);

  const std::string device_;
  const TimeCritical time_critical_;
  std::mutex registry_mutex_;
  PlatformWaitable* registry_head_ = nullptr;  // guarded by registry_mutex_
};

}  // namespace zrccc
