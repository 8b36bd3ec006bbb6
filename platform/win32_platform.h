#pragma once
/// Win32Platform: the real `Platform` on Windows (Win32 threads, events, slim reader/writer
/// locks, and a serial port driven with overlapped I/O).
///
/// Any number of threads may call any operation at once, except that one handle must not
/// be closed while another call uses it, and a thread must not close its own handle.
/// Errors are GetLastError values, returned by the call that failed. The texts of errors are
/// FormatMessage's system texts.
///
/// Port names: "COM1:" (colon optional), the library's port, names the port the platform was
/// constructed with ("COM5", "COM5:" and "\\.\COM5" are all accepted); a platform
/// constructed without one has no such port. Any other "COMn:" names port COMn itself, and a
/// name that starts with "\\.\" is used as the device path itself. Any other name fails with
/// ERROR_FILE_NOT_FOUND. The platform never consults the environment. The port is opened
/// for reading and writing, not shared and for overlapped I/O. Besides the sharing mode the
/// port is claimed with a named object derived from its path, so that a second OpenSerial of
/// the same port by any user of this library fails with ERROR_ACCESS_DENIED, as Windows
/// itself answers for a port in use, even where the system lets a port be opened twice.
///
/// Serial time-outs follow the same model as on Linux (see linux_platform.h). The device's
/// own time-outs are set so that a read waits for the bytes it asks for; the platform keeps
/// the caller's time-outs and applies them to its waits. A read asks the device for one byte
/// and waits for that read to complete, for the caller's wake event, for the calling
/// thread's termination or for its time-out, whichever comes first, so an idle reader
/// blocks in the kernel and never polls; once the byte came, whatever else the device holds
/// is fetched with it into a per-port buffer of kWin32PortReadBufferSize bytes. A read that
/// a wake, a termination or a time-out ends stays pending with the device and is taken up
/// by the next read, so no byte is lost between reads. The "return at once" read waits for
/// its first byte until the wake event when one is given, else up to kWin32IdleReadWaitMs.
/// A hang-up fails the read with the device's error (ERROR_BROKEN_PIPE on a pseudo-terminal
/// under wine). Writes go out in slices of at most kWin32WriteSliceSize bytes; a write
/// whose total time-out runs out is cancelled and fails with ERROR_TIMEOUT, reporting in
/// `*written` what went out. Only one thread may read and one thread may write a port at a
/// time.
///
/// Waits: a time-out of kInfiniteWait never expires; a time-out of 0 only looks; any other
/// time-out is honoured on the monotonic clock and never ends early. Termination is
/// cooperative: every thread the platform creates has a cancel event that TerminateThread
/// sets and that each of its waits, sleeps, reads and writes waits for too, so they fail at
/// once with ERROR_OPERATION_ABORTED; a port operation it had under way is cancelled with
/// CancelIoEx. No thread is ever killed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace zrccc {

/// How long a "return at once" read without a wake event waits for the first byte; the same
/// bound as on Linux (kIdleReadWaitMs there).
inline constexpr std::uint32_t kWin32IdleReadWaitMs = 50;
/// Bytes held by one port between reads.
inline constexpr std::size_t kWin32PortReadBufferSize = 4096;
/// Largest single write handed to the device, so that a cancelled write reports what went
/// out to within one slice.
inline constexpr std::uint32_t kWin32WriteSliceSize = 4096;

class Win32Platform final : public Platform {
 public:
  /// `device` is the port that the library's port "COM1:" opens; empty: no such port.
  explicit Win32Platform(std::string device = {}) : device_(std::move(device)) {}
  /// Every handle created by this platform must have been closed before.
  ~Win32Platform() override = default;
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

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
  const std::string device_;
};

}  // namespace zrccc
