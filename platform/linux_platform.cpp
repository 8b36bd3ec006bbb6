#include "platform/linux_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "platform/baud_rates.h"
#include "platform/default_platform.h"
#include "platform/port_name.h"
#include "platform/serial_timing.h"

namespace zrccc {

namespace {

/// A thread blocked in WaitAny. It sleeps on its own condition variable; each target it
/// waits for pokes it when signalled, and it then looks at every target again.
struct MultiWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool poked = false;  // guarded by mutex
};

/// A MultiWaiter's entry in one target's list of watchers; lives on the waiter's stack.
struct WatchNode {
  MultiWaiter* waiter = nullptr;
  WatchNode* prev = nullptr;
  WatchNode* next = nullptr;
};

}  // namespace

/// Anything a thread can block on: events, and threads (their end, and their own sleeps).
/// `prev`/`next` link the platform's registry and are guarded by its registry mutex.
/// Single waits sleep on `cv`; WaitAny callers are listed in `watchers`.
struct PlatformWaitable {
  std::mutex mutex;
  std::condition_variable cv;
  WatchNode* watchers = nullptr;  // guarded by mutex
  PlatformWaitable* prev = nullptr;
  PlatformWaitable* next = nullptr;
};

struct PlatformEvent : PlatformWaitable {
  bool manual_reset = false;
  bool signalled = false;  // guarded by mutex
  // An eventfd that is readable exactly while `signalled` holds, so that a port read can
  // wait for the event in poll. Made on first use by such a read; guarded by mutex.
  int fd = -1;
};

struct PlatformThread : PlatformWaitable {
  pthread_t id{};
  ThreadRoutine routine = nullptr;
  void* arg = nullptr;
  // Read without the mutex by the thread itself at every blocking call.
  std::atomic<bool> terminated{false};
  // Guarded by mutex.
  bool ended = false;
  bool exit_code_fixed = false;  // set by TerminateThread; the routine's result is then ignored
  // Written under mutex, read without it: every write to the host queues asks for it.
  std::atomic<std::uint32_t> exit_code{kStillActive};
  // An eventfd that TerminateThread makes readable, so that the thread's port waits end at
  // once. Made by the thread itself on its first port wait; guarded by mutex.
  int wake_fd = -1;
};

struct PlatformLock {
  std::mutex mutex;
};

/// What a port wait may be cut short by, besides its time-out.
struct PortWake {
  PlatformEvent* event = nullptr;  // the caller's wake event; its descriptor is event_fd
  int event_fd = -1;
  int thread_fd = -1;  // the calling thread's termination descriptor
};

struct PlatformPort {
  int fd = -1;
  SerialTimeouts timeouts;
  // What termios cannot hold, or a pseudo-terminal does not have, as last applied.
  bool null_stripping = false;
  bool dtr_enable = false;
  // Bytes fetched from the device and not yet handed out: buffer[head, tail).
  std::size_t head = 0;
  std::size_t tail = 0;
  std::uint8_t buffer[kPortReadBufferSize];
};

namespace {

using Clock = SerialClock;

thread_local PlatformThread* t_current_thread = nullptr;
WaitResult FailWait(OsError error) {
  return {kWaitFailed, error};
}

OsError Errno() {
  return static_cast<OsError>(errno);
}

bool CurrentThreadTerminated() {
  PlatformThread* self = t_current_thread;
  return self != nullptr && self->terminated.load(std::memory_order_acquire);
}

/// Waits on `w` until `ready()` holds, the calling thread is terminated, or the time-out
/// runs out. The caller holds `lock` on w->mutex.
template <typename Ready>
std::uint32_t WaitOn(PlatformWaitable* w, std::unique_lock<std::mutex>& lock,
                     std::uint32_t timeout_ms, Ready ready) {
  PlatformThread* self = t_current_thread;
  auto woken = [&] {
    return ready() || (self != nullptr && self->terminated.load(std::memory_order_acquire));
  };
  // A zero time-out only looks: a deadline already past would still sleep in the kernel
  // until a timer fires.
  if (timeout_ms == 0) return woken() ? kWaitSignalled : kWaitTimeout;
  if (timeout_ms == kInfiniteWait) {
    w->cv.wait(lock, woken);
    return kWaitSignalled;
  }
  return w->cv.wait_until(lock, DeadlineAfter(timeout_ms), woken) ? kWaitSignalled : kWaitTimeout;
}

/// Wakes every WaitAny caller listed on `w`. The caller holds w->mutex.
void PokeWatchers_locked(PlatformWaitable* w) {
  for (WatchNode* n = w->watchers; n != nullptr; n = n->next) {
    std::lock_guard<std::mutex> lock(n->waiter->mutex);
    n->waiter->poked = true;
    n->waiter->cv.notify_one();
  }
}

void Watch_locked(PlatformWaitable* w, WatchNode* node) {
  node->prev = nullptr;
  node->next = w->watchers;
  if (w->watchers != nullptr) w->watchers->prev = node;
  w->watchers = node;
}

void Unwatch_locked(PlatformWaitable* w, WatchNode* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    w->watchers = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  node->prev = node->next = nullptr;
}

void PokeFd(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter (never reached) or EAGAIN still leaves the descriptor readable.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void DrainFd(int fd) {
  if (fd < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

/// Sets or clears an event's state and keeps its descriptor in step. The caller holds
/// e->mutex.
void SetSignalled_locked(PlatformEvent* e, bool on) {
  if (e->signalled == on) return;
  e->signalled = on;
  if (on) {
    PokeFd(e->fd);
  } else {
    DrainFd(e->fd);
  }
}

extern "C" void* ThreadTrampoline(void* p) {
  auto* t = static_cast<PlatformThread*>(p);
  t_current_thread = t;
  std::uint32_t code = t->routine(t->arg);
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (!t->exit_code_fixed) t->exit_code.store(code, std::memory_order_release);
    t->ended = true;
    PokeWatchers_locked(t);
    t->cv.notify_all();
  }
  return nullptr;
}

// ---- serial helpers -------------------------------------------------------------------

/// The device path for a port name, or an empty string when the name maps to nothing.
std::string DevicePath(const char* name, const std::string& device) {
  if (name[0] == '/') return name;
  return ComPortNumber(name) == 1 ? device : std::string();
}

/// Errors of the modem-line ioctls on devices that have no modem lines (pseudo-terminals).
bool NoModemLines(int error) {
  return error == ENOTTY || error == EINVAL || error == ENOTSUP;
}

/// Waits up to `wait_ms` (kInfiniteWait: no limit) for input or a wake, then moves whatever
/// the device holds into the port's buffer with one read. Returns 0 also when nothing
/// arrived; `*woken` tells whether the wake event was found set.
OsError FetchInput(PlatformPort* port, std::uint64_t wait_ms, const PortWake& wake = {},
                   bool* woken = nullptr) {
  pollfd pfds[3] = {{port->fd, POLLIN, 0}, {wake.event_fd, POLLIN, 0}, {wake.thread_fd, POLLIN, 0}};
  const int timeout =
      wait_ms == kInfiniteWait ? -1 : static_cast<int>(std::min<std::uint64_t>(wait_ms, INT_MAX));
  int ready = ::poll(pfds, 3, timeout);
  if (ready < 0) return errno == EINTR ? 0 : Errno();
  if (ready == 0) return 0;
  if ((pfds[2].revents & POLLIN) != 0) return ECANCELED;
  if ((pfds[1].revents & POLLIN) != 0 && woken != nullptr) {
    std::lock_guard<std::mutex> lock(wake.event->mutex);
    *woken = wake.event->signalled;
  }
  const pollfd& pfd = pfds[0];
  if (pfd.revents == 0) return 0;
  if ((pfd.revents & POLLNVAL) != 0) return EBADF;
  ssize_t n = ::read(port->fd, port->buffer, sizeof port->buffer);
  if (n > 0) {
    port->head = 0;
    port->tail = static_cast<std::size_t>(n);
    return 0;
  }
  if (n < 0 && errno != EAGAIN && errno != EINTR) return Errno();
  // Readable but nothing to read: the other side hung up.
  if ((pfd.revents & (POLLHUP | POLLERR)) != 0) return EIO;
  return 0;
}

std::uint32_t TakeBuffered(PlatformPort* port, std::uint8_t* out, std::uint32_t room) {
  std::size_t n = std::min<std::size_t>(port->tail - port->head, room);
  std::memcpy(out, port->buffer + port->head, n);
  port->head += n;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// ---- registry ---------------------------------------------------------------------------

void LinuxPlatform::Register(PlatformWaitable* w) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  w->prev = nullptr;
  w->next = registry_head_;
  if (registry_head_ != nullptr) registry_head_->prev = w;
  registry_head_ = w;
}

void LinuxPlatform::Unregister(PlatformWaitable* w) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    registry_head_ = w->next;
  }
  if (w->next != nullptr) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
}

void LinuxPlatform::WakeAllWaiters() {
  // Taking each mutex before notifying closes the gap between a waiter's last look at
  // its terminated flag and its going to sleep.
  std::lock_guard<std::mutex> lock(registry_mutex_);
  for (PlatformWaitable* w = registry_head_; w != nullptr; w = w->next) {
    std::lock_guard<std::mutex> inner(w->mutex);
    w->cv.notify_all();
    PokeWatchers_locked(w);
  }
}

OsError LinuxPlatform::PortWakeFor(EventHandle wake, PortWake* out) {
  if (PlatformThread* self = t_current_thread) {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->wake_fd < 0) {
      self->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (self->wake_fd < 0) return Errno();
    }
    out->thread_fd = self->wake_fd;
  }
  if (wake != nullptr) {
    std::lock_guard<std::mutex> lock(wake->mutex);
    if (wake->fd < 0) {
      wake->fd = ::eventfd(wake->signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wake->fd < 0) return Errno();
    }
    out->event = wake;
    out->event_fd = wake->fd;
  }
  return 0;
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// ---- serial device ----------------------------------------------------------------------

OsError LinuxPlatform::OpenSerial(const char* name, PortHandle* port) {
  if (port == nullptr) return EINVAL;
  *port = nullptr;
  if (name == nullptr) return EINVAL;
  std::string path = DevicePath(name, device_);
  if (path.empty()) return ENOENT;

  auto* p = new (std::nothrow) PlatformPort;
  if (p == nullptr) return ENOMEM;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    OsError e = Errno();
    delete p;
    return e;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    OsError e = (errno == EWOULDBLOCK) ? static_cast<OsError>(EBUSY) : Errno();
    ::close(fd);
    delete p;
    return e;
  }
  p->fd = fd;
  *port = p;
  return 0;
}

OsError LinuxPlatform::GetSerialSettings(PortHandle port, SerialSettings* settings) {
  if (port == nullptr || settings == nullptr) return EINVAL;
  termios tio{};
  if (::tcgetattr(port->fd, &tio) != 0) return Errno();
  SerialSettings s;
  s.baud_rate = RateForSpeed(::cfgetospeed(&tio));
  switch (tio.c_cflag & CSIZE) {
    case CS5:
      s.byte_size = 5;
      break;
    case CS6:
      s.byte_size = 6;
      break;
    case CS7:
      s.byte_size = 7;
      break;
    default:
      s.byte_size = 8;
      break;
  }
  if ((tio.c_cflag & PARENB) == 0) {
    s.parity = 0;
  } else {
    s.parity = (tio.c_cflag & PARODD) != 0 ? 1 : 2;
  }
  s.stop_bits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 0;
  s.parity_check = (tio.c_iflag & INPCK) != 0;
  s.null_stripping = port->null_stripping;
  int lines = 0;
  if (::ioctl(port->fd, TIOCMGET, &lines) == 0) {
    s.dtr_enable = (lines & TIOCM_DTR) != 0;
  } else {
    s.dtr_enable = port->dtr_enable;
  }
  *settings = s;
  return 0;
}

OsError LinuxPlatform::SetSerialSettings(PortHandle port, const SerialSettings& settings) {
  if (port == nullptr) return EINVAL;
  speed_t speed{};
  if (!SpeedForRate(settings.baud_rate, &speed)) return EINVAL;
  tcflag_t size = 0;
  switch (settings.byte_size) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return EINVAL;
  }
  // One and a half stop bits, mark and space parity have no termios form.
  if (settings.parity > 2 || (settings.stop_bits != 0 && settings.stop_bits != 2)) return EINVAL;

  termios old{};
  if (::tcgetattr(port->fd, &old) != 0) return Errno();
  termios tio = old;
  ::cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  if (settings.parity_check) tio.c_iflag |= INPCK;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CLOCAL | CREAD;
  if (settings.parity != 0) tio.c_cflag |= PARENB;
  if (settings.parity == 1) tio.c_cflag |= PARODD;
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  // Reads go through poll, so a read never needs to block in the driver.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return Errno();
  if (::tcsetattr(port->fd, TCSANOW, &tio) != 0) return Errno();
  // tcsetattr succeeds when any part of the change took; a device that refused the speed or
  // the frame format (a pseudo-terminal keeps 8 bits without parity) gets its old settings
  // back and the change is refused as a whole.
  termios now{};
  if (::tcgetattr(port->fd, &now) != 0) return Errno();
  constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CSTOPB;
  if ((now.c_cflag & kFrameBits) != (tio.c_cflag & kFrameBits) || ::cfgetospeed(&now) != speed) {
    (void)::tcsetattr(port->fd, TCSANOW, &old);
    return EINVAL;
  }

  int dtr = TIOCM_DTR;
  if (::ioctl(port->fd, settings.dtr_enable ? TIOCMBIS : TIOCMBIC, &dtr) != 0 &&
      !NoModemLines(errno)) {
    return Errno();
  }
  port->null_stripping = settings.null_stripping;
  port->dtr_enable = settings.dtr_enable;
  return 0;
}

OsError LinuxPlatform::SetSerialTimeouts(PortHandle port, const SerialTimeouts& timeouts) {
  if (port == nullptr) return EINVAL;
  port->timeouts = timeouts;
  return 0;
}

OsError LinuxPlatform::ReadSerial(PortHandle port, std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* got, EventHandle wake) {
  if (got != nullptr) *got = 0;
  if (port == nullptr || got == nullptr || (buffer == nullptr && length != 0)) return EINVAL;
  if (CurrentThreadTerminated()) return ECANCELED;
  if (length == 0) return 0;

  // The wake descriptors are made before anything waits; a termination in between still
  // wakes the wait, as it is looked at after they exist.
  PortWake port_wake;
  if (port->head == port->tail) {
    if (OsError e = PortWakeFor(wake, &port_wake)) return e;
    if (CurrentThreadTerminated()) return ECANCELED;
  }
  struct Io {
    PlatformPort* port;
    const PortWake& wake;
    std::uint32_t Take(std::uint8_t* out, std::uint32_t room) {
      return TakeBuffered(port, out, room);
    }
    OsError Fetch(std::uint64_t wait_ms, bool* woken) {
      return FetchInput(port, wait_ms, wake, woken);
    }
    // In slices, so a termination is seen in time.
    static std::uint64_t LoopWait(const SerialReadPlan::Wait& next) {
      return std::min<std::uint64_t>(next.wait_ms, kPortPollSliceMs);
    }
    static bool Cancelled() { return CurrentThreadTerminated(); }
  } io{port, port_wake};
  return ReadWithTimeouts(io, port->timeouts, buffer, length, got,
                          wake != nullptr ? kInfiniteWait : kIdleReadWaitMs, ECANCELED);
}

OsError LinuxPlatform::WriteSerial(PortHandle port, const std::uint8_t* data, std::uint32_t length,
                                   std::uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (port == nullptr || written == nullptr || (data == nullptr && length != 0)) return EINVAL;
  if (CurrentThreadTerminated()) return ECANCELED;

  const SerialTimeouts& t = port->timeouts;
  const std::optional<Clock::time_point> deadline = WriteDeadline(t, length);
  std::uint32_t done = 0;
  bool line_broken = false;  // poll saw an error or hang-up on the last wait
  while (done < length) {
    ssize_t n = ::write(port->fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      line_broken = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      OsError e = Errno();
      *written = done;
      return e;
    }
    if (line_broken) {
      *written = done;
      return EIO;
    }
    // The device is full: wait for room in slices, so a termination is seen in time.
    std::uint64_t wait = kPortPollSliceMs;
    if (deadline) {
      wait = std::min(wait, MsUntil(*deadline));
      if (wait == 0) {
        *written = done;
        return ETIMEDOUT;
      }
    }
    if (CurrentThreadTerminated()) {
      *written = done;
      return ECANCELED;
    }
    pollfd pfd{port->fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) {
      OsError e = Errno();
      *written = done;
      return e;
    }
    if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) line_broken = true;
  }
  *written = done;
  return 0;
}

OsError LinuxPlatform::CloseSerial(PortHandle port) {
  if (port == nullptr) return EINVAL;
  // The descriptor is gone after close even when close reports an error, so the handle is
  // freed either way.
  int rc = ::close(port->fd);
  OsError e = (rc != 0 && errno != EINTR) ? Errno() : 0;
  delete port;
  return e;
}

// ---- threads ----------------------------------------------------------------------------

OsError LinuxPlatform::CreateThread(ThreadRoutine routine, void* arg, ThreadHandle* thread) {
  if (thread == nullptr) return EINVAL;
  *thread = nullptr;
  if (routine == nullptr) return EINVAL;
  auto* t = new (std::nothrow) PlatformThread;
  if (t == nullptr) return ENOMEM;
  t->routine = routine;
  t->arg = arg;
  // Registered before it runs, so a termination racing its first wait still wakes it.
  Register(t);
  int rc = ::pthread_create(&t->id, nullptr, ThreadTrampoline, t);
  if (rc != 0) {
    Unregister(t);
    delete t;
    return static_cast<OsError>(rc);
  }
  *thread = t;
  return 0;
}

OsError LinuxPlatform::SetThreadTimeCritical(ThreadHandle thread) {
  if (thread == nullptr) return EINVAL;
  if (time_critical_ == TimeCritical::kNormalPriority) return 0;
  sched_param param{};
  param.sched_priority = std::clamp(kTimeCriticalFifoPriority, ::sched_get_priority_min(SCHED_FIFO),
                                    ::sched_get_priority_max(SCHED_FIFO));
  const int rc = ::pthread_setschedparam(thread->id, SCHED_FIFO, &param);
  // Without the right to real-time priorities the thread keeps running at normal priority.
  if (rc == 0 || rc == EPERM) return 0;
  return static_cast<OsError>(rc);
}

OsError LinuxPlatform::GetThreadExitCode(ThreadHandle thread, std::uint32_t* exit_code) {
  if (thread == nullptr || exit_code == nullptr) return EINVAL;
  *exit_code = thread->exit_code.load(std::memory_order_acquire);
  return 0;
}

OsError LinuxPlatform::TerminateThread(ThreadHandle thread, std::uint32_t exit_code) {
  if (thread == nullptr) return EINVAL;
  thread->terminated.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(thread->mutex);
    thread->exit_code.store(exit_code, std::memory_order_release);
    thread->exit_code_fixed = true;
    PokeFd(thread->wake_fd);
  }
  WakeAllWaiters();
  return 0;
}

WaitResult LinuxPlatform::WaitThread(ThreadHandle thread, std::uint32_t timeout_ms) {
  if (thread == nullptr) return FailWait(EINVAL);
  if (CurrentThreadTerminated()) return FailWait(ECANCELED);
  std::unique_lock<std::mutex> lock(thread->mutex);
  (void)WaitOn(thread, lock, timeout_ms, [thread] { return thread->ended; });
  if (thread->ended) return {kWaitSignalled, 0};
  if (CurrentThreadTerminated()) return FailWait(ECANCELED);
  return {kWaitTimeout, 0};
}

void LinuxPlatform::CloseThread(ThreadHandle thread) {
  if (thread == nullptr) return;
  // A thread cannot join itself; its handle stays allocated rather than freed under it.
  if (::pthread_equal(thread->id, ::pthread_self()) != 0) return;
  ::pthread_join(thread->id, nullptr);
  Unregister(thread);
  if (thread->wake_fd >= 0) ::close(thread->wake_fd);
  delete thread;
}

ThreadHandle LinuxPlatform::CurrentThread() {
  return t_current_thread;
}

// ---- events -----------------------------------------------------------------------------

OsError LinuxPlatform::CreateEvent(bool manual_reset, bool initially_set, EventHandle* event) {
  if (event == nullptr) return EINVAL;
  *event = nullptr;
  auto* e = new (std::nothrow) PlatformEvent;
  if (e == nullptr) return ENOMEM;
  e->manual_reset = manual_reset;
  e->signalled = initially_set;
  Register(e);
  *event = e;
  return 0;
}

OsError LinuxPlatform::SetEvent(EventHandle event) {
  if (event == nullptr) return EINVAL;
  std::lock_guard<std::mutex> lock(event->mutex);
  if (event->signalled) return 0;
  SetSignalled_locked(event, true);
  PokeWatchers_locked(event);
  // All waiters wake; for an auto-reset event the first to take the lock consumes the set
  // and the rest wait on. Waking only one could hand the set to a waiter that is about to
  // fail with ECANCELED and strand the others. Notified under the lock: a woken waiter may
  // close the event as soon as its wait returns (Open closes a start-up event so).
  event->cv.notify_all();
  return 0;
}

OsError LinuxPlatform::ResetEvent(EventHandle event) {
  if (event == nullptr) return EINVAL;
  std::lock_guard<std::mutex> lock(event->mutex);
  SetSignalled_locked(event, false);
  return 0;
}

WaitResult LinuxPlatform::WaitEvent(EventHandle event, std::uint32_t timeout_ms) {
  if (event == nullptr) return FailWait(EINVAL);
  if (CurrentThreadTerminated()) return FailWait(ECANCELED);
  std::unique_lock<std::mutex> lock(event->mutex);
  std::uint32_t status = WaitOn(event, lock, timeout_ms, [event] { return event->signalled; });
  // A terminated waiter leaves the set for a waiter that can use it.
  if (CurrentThreadTerminated()) return FailWait(ECANCELED);
  if (status == kWaitTimeout && !event->signalled) return {kWaitTimeout, 0};
  if (!event->manual_reset) SetSignalled_locked(event, false);
  return {kWaitSignalled, 0};
}

WaitResult LinuxPlatform::WaitAny(std::span<const WaitTarget> targets, std::uint32_t timeout_ms) {
  if (targets.empty() || targets.size() > kMaxWaitTargets) return FailWait(EINVAL);
  for (const WaitTarget& t : targets) {
    if ((t.event == nullptr) == (t.thread == nullptr)) return FailWait(EINVAL);
  }
  if (CurrentThreadTerminated()) return FailWait(ECANCELED);

  auto object = [&](std::size_t i) -> PlatformWaitable* {
    return targets[i].event != nullptr ? static_cast<PlatformWaitable*>(targets[i].event)
                                       : static_cast<PlatformWaitable*>(targets[i].thread);
  };
  // Tests a target and, when it is signalled, consumes it. The caller holds its mutex.
  auto take_locked = [&](std::size_t i) {
    if (PlatformEvent* e = targets[i].event) {
      if (!e->signalled) return false;
      if (!e->manual_reset) SetSignalled_locked(e, false);
      return true;
    }
    return targets[i].thread->ended;
  };

  const bool forever = timeout_ms == kInfiniteWait;
  const Clock::time_point deadline = forever ? Clock::time_point{} : DeadlineAfter(timeout_ms);
  MultiWaiter self_waiter;
  std::array<WatchNode, kMaxWaitTargets> nodes{};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(self_waiter.mutex);
      self_waiter.poked = false;
    }
    // Each target is tested and, if not signalled, watched in one hold of its mutex, so a
    // signal after the test always pokes this waiter.
    std::size_t watched = 0;
    std::size_t found = targets.size();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      PlatformWaitable* w = object(i);
      std::lock_guard<std::mutex> lock(w->mutex);
      if (take_locked(i)) {
        found = i;
        break;
      }
      nodes[i].waiter = &self_waiter;
      Watch_locked(w, &nodes[i]);
      watched = i + 1;
    }
    const bool expired = !forever && Clock::now() >= deadline;
    if (found == targets.size() && timeout_ms != 0 && !expired) {
      std::unique_lock<std::mutex> lock(self_waiter.mutex);
      auto woken = [&] { return self_waiter.poked || CurrentThreadTerminated(); };
      if (forever) {
        self_waiter.cv.wait(lock, woken);
      } else {
        self_waiter.cv.wait_until(lock, deadline, woken);
      }
    }
    for (std::size_t i = 0; i < watched; ++i) {
      PlatformWaitable* w = object(i);
      std::lock_guard<std::mutex> lock(w->mutex);
      Unwatch_locked(w, &nodes[i]);
    }
    if (found != targets.size()) return {kWaitSignalled, 0, static_cast<std::uint32_t>(found)};
    if (CurrentThreadTerminated()) return FailWait(ECANCELED);
    if (timeout_ms == 0 || expired) return {kWaitTimeout, 0};
  }
}

void LinuxPlatform::CloseEvent(EventHandle event) {
  if (event == nullptr) return;
  Unregister(event);
  if (event->fd >= 0) ::close(event->fd);
  delete event;
}

// ---- locks ------------------------------------------------------------------------------

OsError LinuxPlatform::CreateLock(LockHandle* lock) {
  if (lock == nullptr) return EINVAL;
  *lock = new (std::nothrow) PlatformLock;
  return *lock == nullptr ? ENOMEM : 0;
}

void LinuxPlatform::EnterLock(LockHandle lock) {
  if (lock != nullptr) lock->mutex.lock();
}

void LinuxPlatform::LeaveLock(LockHandle lock) {
  if (lock != nullptr) lock->mutex.unlock();
}

void LinuxPlatform::DeleteLock(LockHandle lock) {
  delete lock;
}

// ---- misc -------------------------------------------------------------------------------

OsError LinuxPlatform::Sleep(std::uint32_t ms) {
  PlatformThread* self = t_current_thread;
  if (self == nullptr) {
    std::this_thread::sleep_until(DeadlineAfter(ms));
    return 0;
  }
  if (self->terminated.load(std::memory_order_acquire)) return ECANCELED;
  std::unique_lock<std::mutex> lock(self->mutex);
  (void)WaitOn(self, lock, ms, [] { return false; });
  return self->terminated.load(std::memory_order_acquire) ? ECANCELED : 0;
}

MonotonicTime LinuxPlatform::Now() {
  // The steady clock that every time-out of this platform is measured on.
  return std::chrono::duration_cast<MonotonicTime>(Clock::now().time_since_epoch());
}

bool LinuxPlatform::ErrorText(OsError error, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (error > static_cast<OsError>(INT_MAX)) return false;
  // strerrordesc_np has no "Unknown error N" fallback: it returns null for numbers the C
  // library does not know, which is what callers need to pick their own text.
  const char* text = ::strerrordesc_np(static_cast<int>(error));
  if (text == nullptr) return false;
  std::size_t n = std::min(std::strlen(text), capacity - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return true;
}

}  // namespace zrccc
