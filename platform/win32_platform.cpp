#include "platform/win32_platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// The interface's method names, not the character-width macros of <windows.h>.
#undef CreateEvent

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "platform/default_platform.h"
#include "platform/port_name.h"
#include "platform/serial_timing.h"

namespace zrccc {

struct PlatformThread {
  HANDLE handle = nullptr;
  DWORD id = 0;
  ThreadRoutine routine = nullptr;
  void* arg = nullptr;
  // Manual-reset; set by TerminateThread. Every blocking call of the thread waits for it too.
  HANDLE cancel = nullptr;
  // Read without the lock by the thread itself before each blocking call.
  std::atomic<bool> terminated{false};
  // Guarded by lock.
  SRWLOCK lock = SRWLOCK_INIT;
  bool exit_code_fixed = false;  // set by TerminateThread; the routine's result is then ignored
  std::uint32_t exit_code = kStillActive;
};

struct PlatformEvent {
  HANDLE handle = nullptr;
  bool manual_reset = false;
};

struct PlatformLock {
  SRWLOCK lock = SRWLOCK_INIT;
};

struct PlatformPort {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE claim = nullptr;  // the named object that marks the port as in use
  SerialTimeouts timeouts;
  // The device read of one byte into buffer[0]; it may stay pending from one read to the
  // next. read.hEvent is manual-reset.
  OVERLAPPED read{};
  bool read_pending = false;
  OVERLAPPED write{};
  // Bytes fetched from the device and not yet handed out: buffer[head, tail).
  std::size_t head = 0;
  std::size_t tail = 0;
  std::uint8_t buffer[kWin32PortReadBufferSize];
};

namespace {

using Clock = SerialClock;

constexpr OsError kCancelled = ERROR_OPERATION_ABORTED;

thread_local PlatformThread* t_current_thread = nullptr;
WaitResult FailWait(OsError error) {
  return {kWaitFailed, error};
}

OsError LastOsError() {
  const DWORD e = ::GetLastError();
  // A failure without an error number still fails.
  return e != 0 ? static_cast<OsError>(e) : static_cast<OsError>(ERROR_GEN_FAILURE);
}

bool CurrentThreadTerminated() {
  PlatformThread* self = t_current_thread;
  return self != nullptr && self->terminated.load(std::memory_order_acquire);
}

/// A finite wait in the system's terms: never INFINITE, which is the longest DWORD.
DWORD FiniteWait(std::uint64_t ms) {
  return static_cast<DWORD>(std::min<std::uint64_t>(ms, INFINITE - 1));
}

/// The handles one blocking call waits for, in the order WaitForMultipleObjects ranks them:
/// the calling thread's cancel event first, so a terminated thread never consumes a set
/// meant for others.
class HandleSet {
 public:
  /// Adds the calling thread's cancel event when the platform made the thread.
  HandleSet() {
    if (PlatformThread* self = t_current_thread) cancel_ = Add(self->cancel);
  }
  DWORD Add(HANDLE h) {
    handles_[count_] = h;
    return count_++;
  }
  bool IsCancel(DWORD index) const { return cancel_ != kNone && index == cancel_; }

  /// WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED (GetLastError set). A time-out of 0
  /// only looks; a finite one is waited for in full on the monotonic clock, since a system
  /// wait may end a little before its time.
  DWORD Wait(std::uint32_t timeout_ms) const {
    if (timeout_ms == 0 || timeout_ms == kInfiniteWait) {
      return ::WaitForMultipleObjects(count_, handles_.data(), FALSE, timeout_ms);
    }
    const Clock::time_point deadline = DeadlineAfter(timeout_ms);
    DWORD wait = timeout_ms;
    for (;;) {
      const DWORD r = ::WaitForMultipleObjects(count_, handles_.data(), FALSE, wait);
      if (r != WAIT_TIMEOUT) return r;
      const std::uint64_t left = MsUntil(deadline);
      if (left == 0) return WAIT_TIMEOUT;
      wait = FiniteWait(left);
    }
  }

 private:
  static constexpr DWORD kNone = 0xFFFFFFFFu;
  std::array<HANDLE, kMaxWaitTargets + 2> handles_{};
  DWORD count_ = 0;
  DWORD cancel_ = kNone;
};

DWORD WINAPI ThreadTrampoline(LPVOID p) {
  auto* t = static_cast<PlatformThread*>(p);
  t_current_thread = t;
  const std::uint32_t code = t->routine(t->arg);
  ::AcquireSRWLockExclusive(&t->lock);
  if (!t->exit_code_fixed) t->exit_code = code;
  const std::uint32_t result = t->exit_code;
  ::ReleaseSRWLockExclusive(&t->lock);
  return result;
}

// ---- serial helpers -------------------------------------------------------------------

constexpr char kDevicePrefix[] = "\\\\.\\";

bool HasDevicePrefix(const std::string& s) {
  return s.compare(0, sizeof kDevicePrefix - 1, kDevicePrefix) == 0;
}

/// A configured port as a device path: "COM5", "COM5:" and "\\.\COM5" all name \\.\COM5.
std::string AsDevicePath(std::string port) {
  if (HasDevicePrefix(port)) return port;
  if (!port.empty() && port.back() == ':') port.pop_back();
  return kDevicePrefix + port;
}

/// The device path for a port name, or an empty string when the name maps to nothing.
std::string DevicePath(const char* name, const std::string& device) {
  if (HasDevicePrefix(name)) return name;
  const unsigned n = ComPortNumber(name);
  if (n == 0) return {};
  if (n == 1) return device.empty() ? std::string() : AsDevicePath(device);
  return AsDevicePath("COM" + std::to_string(n));
}

/// The name of the object that marks a device as in use. Object names may not hold
/// backslashes, and device names are case-insensitive.
std::string ClaimName(const std::string& path) {
  std::string name = "Global\\zrccc.serial.";
  for (char c : path.substr(sizeof kDevicePrefix - 1)) {
    name += c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

std::uint32_t TakeBuffered(PlatformPort* port, std::uint8_t* out, std::uint32_t room) {
  const std::size_t n = std::min<std::size_t>(port->tail - port->head, room);
  std::memcpy(out, port->buffer + port->head, n);
  port->head += n;
  return static_cast<std::uint32_t>(n);
}

/// Cancels `ov`'s operation and waits until the device has let go of it. Returns the
/// bytes it moved before it ended.
DWORD CancelAndCollect(PlatformPort* port, OVERLAPPED* ov) {
  ::CancelIoEx(port->file, ov);
  DWORD n = 0;
  (void)::GetOverlappedResult(port->file, ov, &n, TRUE);
  return n;
}

/// With one byte already in the buffer, fetches whatever else the device holds. Bytes that
/// came are kept even when the fetch is cut short.
OsError DrainDevice(PlatformPort* port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!::ClearCommError(port->file, &errors, &status)) return 0;  // the byte alone
  const DWORD room = static_cast<DWORD>(sizeof port->buffer - port->tail);
  const DWORD want = std::min<DWORD>(status.cbInQue, room);
  if (want == 0) return 0;
  ::ResetEvent(port->read.hEvent);
  DWORD n = 0;
  if (!::ReadFile(port->file, port->buffer + port->tail, want, nullptr, &port->read)) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) return static_cast<OsError>(e);
    // The bytes are there, so the read ends at once; only a termination cuts it short.
    HandleSet set;
    const DWORD done = set.Add(port->read.hEvent);
    const DWORD r = set.Wait(kInfiniteWait);
    if (r != WAIT_OBJECT_0 + done) {
      port->tail += CancelAndCollect(port, &port->read);
      return 0;
    }
  }
  if (!::GetOverlappedResult(port->file, &port->read, &n, FALSE)) return LastOsError();
  port->tail += n;
  return 0;
}

/// Waits up to `wait_ms` (kInfiniteWait: no limit) for input, a wake or the calling thread's
/// termination, and moves what arrived into the port's buffer (which is empty). Returns 0
/// also when nothing arrived; `*woken` tells whether the wake event was found set.
OsError FetchInput(PlatformPort* port, std::uint32_t wait_ms, PlatformEvent* wake, bool* woken) {
  if (!port->read_pending) {
    port->head = port->tail = 0;
    ::ResetEvent(port->read.hEvent);
    if (!::ReadFile(port->file, port->buffer, 1, nullptr, &port->read)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_IO_PENDING) return static_cast<OsError>(e);
    }
    port->read_pending = true;
  }
  HandleSet set;
  // Input before the wake: a byte that came is handed out rather than left waiting.
  const DWORD input = set.Add(port->read.hEvent);
  const DWORD woke = wake != nullptr ? set.Add(wake->handle) : input;
  const DWORD r = set.Wait(wait_ms);
  if (r == WAIT_TIMEOUT) return 0;
  if (r == WAIT_FAILED) return LastOsError();
  const DWORD index = r - WAIT_OBJECT_0;
  if (set.IsCancel(index)) return kCancelled;
  if (index != input) {
    // The wake event. The read stays pending for the next call; an auto-reset event that
    // the wait consumed is set again, as a read never resets its wake event.
    if (index == woke && wake != nullptr) {
      if (!wake->manual_reset) ::SetEvent(wake->handle);
      *woken = true;
    }
    return 0;
  }
  port->read_pending = false;
  DWORD n = 0;
  if (!::GetOverlappedResult(port->file, &port->read, &n, FALSE)) {
    const DWORD e = ::GetLastError();
    // The system cancels a thread's reads when it ends; nothing was read then.
    return e == ERROR_OPERATION_ABORTED ? 0 : static_cast<OsError>(e);
  }
  port->head = 0;
  port->tail = n;
  return n > 0 ? DrainDevice(port) : 0;
}

/// The device's own time-outs: a read waits until it has all the bytes it asks for, a write
/// until all is written. The platform bounds both with its own waits.
OsError ApplyDeviceTimeouts(HANDLE file) {
  COMMTIMEOUTS device{};
  return ::SetCommTimeouts(file, &device) ? 0 : LastOsError();
}

}  // namespace

// The process's environment as the system holds it, which SetEnvironmentVariable changes
// and the C runtime's copy does not follow.
std::string EnvironmentValue(const char* name) {
  std::string value;
  for (DWORD size = 256;;) {
    value.resize(size);
    const DWORD n = ::GetEnvironmentVariableA(name, value.data(), size);
    if (n == 0) return {};
    if (n < size) {
      value.resize(n);
      return value;
    }
    size = n;  // the size it needs, terminator included
  }
}

// ---- serial device ----------------------------------------------------------------------

OsError Win32Platform::OpenSerial(const char* name, PortHandle* port) {
  if (port == nullptr) return ERROR_INVALID_PARAMETER;
  *port = nullptr;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string path = DevicePath(name, device_);
  if (path.empty()) return ERROR_FILE_NOT_FOUND;

  auto* p = new (std::nothrow) PlatformPort;
  if (p == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto fail = [p](OsError e) {
    if (p->file != INVALID_HANDLE_VALUE) ::CloseHandle(p->file);
    if (p->read.hEvent != nullptr) ::CloseHandle(p->read.hEvent);
    if (p->write.hEvent != nullptr) ::CloseHandle(p->write.hEvent);
    if (p->claim != nullptr) ::CloseHandle(p->claim);
    delete p;
    return e;
  };

  p->claim = ::CreateEventA(nullptr, TRUE, FALSE, ClaimName(path).c_str());
  if (p->claim == nullptr) return fail(LastOsError());
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return fail(ERROR_ACCESS_DENIED);

  p->file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
  if (p->file == INVALID_HANDLE_VALUE) return fail(LastOsError());
  p->read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  p->write.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (p->read.hEvent == nullptr || p->write.hEvent == nullptr) return fail(LastOsError());
  if (OsError e = ApplyDeviceTimeouts(p->file)) return fail(e);
  *port = p;
  return 0;
}

OsError Win32Platform::GetSerialSettings(PortHandle port, SerialSettings* settings) {
  if (port == nullptr || settings == nullptr) return ERROR_INVALID_PARAMETER;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(port->file, &dcb)) return LastOsError();
  SerialSettings s;
  s.baud_rate = dcb.BaudRate;
  s.byte_size = dcb.ByteSize;
  s.parity = dcb.Parity;
  s.stop_bits = dcb.StopBits;
  s.parity_check = dcb.fParity != 0;
  s.null_stripping = dcb.fNull != 0;
  s.dtr_enable = dcb.fDtrControl == DTR_CONTROL_ENABLE;
  *settings = s;
  return 0;
}

OsError Win32Platform::SetSerialSettings(PortHandle port, const SerialSettings& settings) {
  if (port == nullptr) return ERROR_INVALID_PARAMETER;
  // The frame formats Windows defines: 5 to 8 data bits; one and a half stop bits only
  // with 5 data bits, two stop bits only with more.
  const bool format_ok = settings.baud_rate != 0 && settings.byte_size >= 5 &&
                         settings.byte_size <= 8 && settings.parity <= 2 &&
                         settings.stop_bits <= 2 &&
                         (settings.stop_bits != ONE5STOPBITS || settings.byte_size == 5) &&
                         (settings.stop_bits != TWOSTOPBITS || settings.byte_size != 5);
  if (!format_ok) return ERROR_INVALID_PARAMETER;

  DCB old{};
  old.DCBlength = sizeof old;
  if (!::GetCommState(port->file, &old)) return LastOsError();
  DCB dcb = old;
  dcb.BaudRate = settings.baud_rate;
  dcb.ByteSize = settings.byte_size;
  dcb.Parity = settings.parity;
  dcb.StopBits = settings.stop_bits;
  dcb.fParity = settings.parity_check ? 1 : 0;
  dcb.fNull = settings.null_stripping ? 1 : 0;
  dcb.fDtrControl = settings.dtr_enable ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  // The frames are binary: no flow control, no replaced or swallowed bytes, and no error
  // that would stop every read until cleared.
  dcb.fBinary = 1;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDsrSensitivity = 0;
  dcb.fErrorChar = 0;
  dcb.fAbortOnError = 0;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  if (!::SetCommState(port->file, &dcb)) {
    const OsError e = LastOsError();
    (void)::SetCommState(port->file, &old);
    return e;
  }
  // SetCommState succeeds on some devices while keeping what they lack (a pseudo-terminal
  // under wine keeps 38400 for a rate it does not have): what did not take gets the old
  // settings back and the change is refused as a whole.
  DCB now{};
  now.DCBlength = sizeof now;
  if (!::GetCommState(port->file, &now)) return LastOsError();
  if (now.BaudRate != dcb.BaudRate || now.ByteSize != dcb.ByteSize || now.Parity != dcb.Parity ||
      now.StopBits != dcb.StopBits) {
    (void)::SetCommState(port->file, &old);
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

OsError Win32Platform::SetSerialTimeouts(PortHandle port, const SerialTimeouts& timeouts) {
  if (port == nullptr) return ERROR_INVALID_PARAMETER;
  if (OsError e = ApplyDeviceTimeouts(port->file)) return e;
  port->timeouts = timeouts;
  return 0;
}

OsError Win32Platform::ReadSerial(PortHandle port, std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* got, EventHandle wake) {
  if (got != nullptr) *got = 0;
  if (port == nullptr || got == nullptr || (buffer == nullptr && length != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (CurrentThreadTerminated()) return kCancelled;
  if (length == 0) return 0;

  struct Io {
    PlatformPort* port;
    PlatformEvent* wake;
    std::uint32_t Take(std::uint8_t* out, std::uint32_t room) {
      return TakeBuffered(port, out, room);
    }
    OsError Fetch(std::uint64_t wait_ms, bool* woken) {
      return FetchInput(port, wait_ms == kInfiniteWait ? kInfiniteWait : FiniteWait(wait_ms), wake,
                        woken);
    }
    static std::uint64_t LoopWait(const SerialReadPlan::Wait& next) {
      return next.bounded ? FiniteWait(next.wait_ms) : kInfiniteWait;
    }
    static bool Cancelled() { return CurrentThreadTerminated(); }
  } io{port, wake};
  return ReadWithTimeouts(io, port->timeouts, buffer, length, got,
                          wake != nullptr ? kInfiniteWait : kWin32IdleReadWaitMs, kCancelled);
}

OsError Win32Platform::WriteSerial(PortHandle port, const std::uint8_t* data, std::uint32_t length,
                                   std::uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (port == nullptr || written == nullptr || (data == nullptr && length != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (CurrentThreadTerminated()) return kCancelled;

  const SerialTimeouts& t = port->timeouts;
  const std::optional<Clock::time_point> deadline = WriteDeadline(t, length);
  std::uint32_t done = 0;
  while (done < length) {
    const DWORD slice = std::min<DWORD>(length - done, kWin32WriteSliceSize);
    ::ResetEvent(port->write.hEvent);
    if (!::WriteFile(port->file, data + done, slice, nullptr, &port->write)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_IO_PENDING) {
        *written = done;
        return static_cast<OsError>(e);
      }
      HandleSet set;
      const DWORD complete = set.Add(port->write.hEvent);
      const DWORD r = set.Wait(deadline ? FiniteWait(MsUntil(*deadline)) : kInfiniteWait);
      if (r != WAIT_OBJECT_0 + complete) {
        const OsError why = r == WAIT_TIMEOUT  ? static_cast<OsError>(ERROR_TIMEOUT)
                            : r == WAIT_FAILED ? LastOsError()
                                               : kCancelled;
        done += CancelAndCollect(port, &port->write);
        *written = done;
        return why;
      }
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(port->file, &port->write, &n, FALSE)) {
      const OsError e = LastOsError();
      *written = done + n;
      return e;
    }
    // With the device's write time-outs off, a write ends only when all its bytes are out.
    if (n == 0) {
      *written = done;
      return ERROR_WRITE_FAULT;
    }
    done += n;
  }
  *written = done;
  return 0;
}

OsError Win32Platform::CloseSerial(PortHandle port) {
  if (port == nullptr) return ERROR_INVALID_PARAMETER;
  // A read left pending writes into the port's buffer until the device lets go of it.
  if (port->read_pending) (void)CancelAndCollect(port, &port->read);
  // The handle is gone after CloseHandle even when it reports an error, so the port is
  // freed either way.
  const OsError e = ::CloseHandle(port->file) ? 0 : LastOsError();
  ::CloseHandle(port->read.hEvent);
  ::CloseHandle(port->write.hEvent);
  ::CloseHandle(port->claim);
  delete port;
  return e;
}

// ---- threads ----------------------------------------------------------------------------

OsError Win32Platform::CreateThread(ThreadRoutine routine, void* arg, ThreadHandle* thread) {
  if (thread == nullptr) return ERROR_INVALID_PARAMETER;
  *thread = nullptr;
  if (routine == nullptr) return ERROR_INVALID_PARAMETER;
  auto* t = new (std::nothrow) PlatformThread;
  if (t == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  t->routine = routine;
  t->arg = arg;
  t->cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (t->cancel == nullptr) {
    const OsError e = LastOsError();
    delete t;
    return e;
  }
  t->handle = ::CreateThread(nullptr, 0, ThreadTrampoline, t, 0, &t->id);
  if (t->handle == nullptr) {
    const OsError e = LastOsError();
    ::CloseHandle(t->cancel);
    delete t;
    return e;
  }
  *thread = t;
  return 0;
}

OsError Win32Platform::SetThreadTimeCritical(ThreadHandle thread) {
  if (thread == nullptr) return ERROR_INVALID_PARAMETER;
  if (!::SetThreadPriority(thread->handle, THREAD_PRIORITY_TIME_CRITICAL)) {
    return LastOsError();
  }
  return 0;
}

OsError Win32Platform::GetThreadExitCode(ThreadHandle thread, std::uint32_t* exit_code) {
  if (thread == nullptr || exit_code == nullptr) return ERROR_INVALID_PARAMETER;
  ::AcquireSRWLockShared(&thread->lock);
  *exit_code = thread->exit_code;
  ::ReleaseSRWLockShared(&thread->lock);
  return 0;
}

OsError Win32Platform::TerminateThread(ThreadHandle thread, std::uint32_t exit_code) {
  if (thread == nullptr) return ERROR_INVALID_PARAMETER;
  thread->terminated.store(true, std::memory_order_release);
  ::AcquireSRWLockExclusive(&thread->lock);
  thread->exit_code = exit_code;
  thread->exit_code_fixed = true;
  ::ReleaseSRWLockExclusive(&thread->lock);
  if (!::SetEvent(thread->cancel)) return LastOsError();
  return 0;
}

WaitResult Win32Platform::WaitThread(ThreadHandle thread, std::uint32_t timeout_ms) {
  if (thread == nullptr) return FailWait(ERROR_INVALID_PARAMETER);
  if (CurrentThreadTerminated()) return FailWait(kCancelled);
  HandleSet set;
  const DWORD ended = set.Add(thread->handle);
  const DWORD r = set.Wait(timeout_ms);
  if (r == WAIT_TIMEOUT) return {kWaitTimeout, 0};
  if (r == WAIT_FAILED) return FailWait(LastOsError());
  if (r - WAIT_OBJECT_0 == ended) return {kWaitSignalled, 0};
  return FailWait(kCancelled);
}

void Win32Platform::CloseThread(ThreadHandle thread) {
  if (thread == nullptr) return;
  // A thread cannot join itself; its handle stays allocated rather than freed under it.
  if (thread->id == ::GetCurrentThreadId()) return;
  ::WaitForSingleObject(thread->handle, INFINITE);
  ::CloseHandle(thread->handle);
  ::CloseHandle(thread->cancel);
  delete thread;
}

ThreadHandle Win32Platform::CurrentThread() {
  return t_current_thread;
}

// ---- events -----------------------------------------------------------------------------

OsError Win32Platform::CreateEvent(bool manual_reset, bool initially_set, EventHandle* event) {
  if (event == nullptr) return ERROR_INVALID_PARAMETER;
  *event = nullptr;
  auto* e = new (std::nothrow) PlatformEvent;
  if (e == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  e->manual_reset = manual_reset;
  e->handle =
      ::CreateEventW(nullptr, manual_reset ? TRUE : FALSE, initially_set ? TRUE : FALSE, nullptr);
  if (e->handle == nullptr) {
    const OsError error = LastOsError();
    delete e;
    return error;
  }
  *event = e;
  return 0;
}

OsError Win32Platform::SetEvent(EventHandle event) {
  if (event == nullptr) return ERROR_INVALID_PARAMETER;
  return ::SetEvent(event->handle) ? 0 : LastOsError();
}

OsError Win32Platform::ResetEvent(EventHandle event) {
  if (event == nullptr) return ERROR_INVALID_PARAMETER;
  return ::ResetEvent(event->handle) ? 0 : LastOsError();
}

WaitResult Win32Platform::WaitEvent(EventHandle event, std::uint32_t timeout_ms) {
  if (event == nullptr) return FailWait(ERROR_INVALID_PARAMETER);
  if (CurrentThreadTerminated()) return FailWait(kCancelled);
  HandleSet set;
  const DWORD target = set.Add(event->handle);
  const DWORD r = set.Wait(timeout_ms);
  if (r == WAIT_TIMEOUT) return {kWaitTimeout, 0};
  if (r == WAIT_FAILED) return FailWait(LastOsError());
  if (r - WAIT_OBJECT_0 == target) return {kWaitSignalled, 0};
  return FailWait(kCancelled);
}

WaitResult Win32Platform::WaitAny(std::span<const WaitTarget> targets, std::uint32_t timeout_ms) {
  if (targets.empty() || targets.size() > kMaxWaitTargets) {
    return FailWait(ERROR_INVALID_PARAMETER);
  }
  for (const WaitTarget& t : targets) {
    if ((t.event == nullptr) == (t.thread == nullptr)) return FailWait(ERROR_INVALID_PARAMETER);
  }
  if (CurrentThreadTerminated()) return FailWait(kCancelled);
  HandleSet set;
  DWORD first = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const WaitTarget& t = targets[i];
    const DWORD index = set.Add(t.event != nullptr ? t.event->handle : t.thread->handle);
    if (i == 0) first = index;
  }
  const DWORD r = set.Wait(timeout_ms);
  if (r == WAIT_TIMEOUT) return {kWaitTimeout, 0};
  if (r == WAIT_FAILED) return FailWait(LastOsError());
  const DWORD index = r - WAIT_OBJECT_0;
  if (set.IsCancel(index)) return FailWait(kCancelled);
  return {kWaitSignalled, 0, static_cast<std::uint32_t>(index - first)};
}

void Win32Platform::CloseEvent(EventHandle event) {
  if (event == nullptr) return;
  ::CloseHandle(event->handle);
  delete event;
}

// ---- locks ------------------------------------------------------------------------------

OsError Win32Platform::CreateLock(LockHandle* lock) {
  if (lock == nullptr) return ERROR_INVALID_PARAMETER;
  *lock = new (std::nothrow) PlatformLock;
  return *lock == nullptr ? ERROR_NOT_ENOUGH_MEMORY : 0;
}

void Win32Platform::EnterLock(LockHandle lock) {
  if (lock != nullptr) ::AcquireSRWLockExclusive(&lock->lock);
}

void Win32Platform::LeaveLock(LockHandle lock) {
  if (lock != nullptr) ::ReleaseSRWLockExclusive(&lock->lock);
}

void Win32Platform::DeleteLock(LockHandle lock) {
  delete lock;
}

// ---- misc -------------------------------------------------------------------------------

OsError Win32Platform::Sleep(std::uint32_t ms) {
  PlatformThread* self = t_current_thread;
  if (self == nullptr) {
    const Clock::time_point deadline = DeadlineAfter(ms);
    for (std::uint64_t left = ms; left > 0; left = MsUntil(deadline)) ::Sleep(FiniteWait(left));
    return 0;
  }
  if (self->terminated.load(std::memory_order_acquire)) return kCancelled;
  HandleSet set;  // the cancel event alone
  const DWORD r = set.Wait(ms);
  if (r == WAIT_FAILED) return LastOsError();
  return r == WAIT_TIMEOUT ? 0 : kCancelled;
}

MonotonicTime Win32Platform::Now() {
  // The steady clock that every time-out of this platform is measured on.
  return std::chrono::duration_cast<MonotonicTime>(Clock::now().time_since_epoch());
}

bool Win32Platform::ErrorText(OsError error, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return false;
  // System texts end with a line break, which a one-line field does not want.
  std::size_t n = length;
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  n = std::min(n, capacity - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  ::LocalFree(text);
  return true;
}

}  // namespace zrccc
