#pragma once
/// FaultyPlatform: a `Platform` for tests that forwards every operation to another platform
/// and makes chosen calls fail, so that each failure path of its callers can be reached.
///
/// A call chosen to fail does not reach the wrapped platform: it returns the chosen error
/// (a wait returns {kWaitFailed, error}), leaves a create's out handle null, and reports
/// zero bytes read or written. The one exception is CloseSerial, which releases the port
/// even when it reports the chosen error, as close(2) does, so that a test never leaks the
/// device.
///
/// Calls are counted per operation from construction or the last Clear, starting at 1.
/// When several rules match one call, the one added first decides; a rule that fired the
/// number of times it was given is dropped.
///
/// Every method may be called from any thread at once. Match functions run without the
/// double's lock held, on the thread making the call, and may call back into the double.
///
/// Operations that cannot fail (CloseThread, CloseEvent, the lock operations, CurrentThread,
/// Now, ErrorText) are always forwarded; Now is the double's own under virtual time.
///
/// Virtual time (constructed with `Time::kVirtual`): Now() starts at zero and moves only when
/// a test calls Advance. A wait or Sleep with a finite, non-zero time-out made on a thread
/// this double created runs on that clock: it ends as the wrapped platform's would once one
/// of its objects is signalled, and times out when Advance has moved the clock to its
/// deadline (the clock at the call plus the time-out), not a moment before, however long that
/// takes in real time. A wait of 0 only looks and a wait without time-out waits, as always.
/// Waits made on other threads, the test's own among them, keep the wrapped platform's clock,
/// so a test that waits for something that never comes fails after a bounded real time
/// instead of hanging. Serial reads and writes keep their time-outs on the wrapped clock, and
/// so does a WaitAny of kMaxWaitTargets targets, which leaves no room for the double's own
/// event; a thread blocked in either is not parked.
///
/// A thread the double created is parked while it blocks in such a wait and none of the
/// wait's objects has been signalled since it began. Settle waits (in real time) until every
/// such thread that still runs is parked: nothing more happens until the test signals
/// something or moves the clock. Advance moves the clock as the threads would see time pass:
/// deadline by deadline, settling before each step and waking the waits that are due, so a
/// thread that sleeps 10 ms in a loop runs every round of a 300 ms Advance. A set of an event
/// counts as waking every parked waiter on it: two threads of the double waiting on one
/// auto-reset event at once can keep Settle from seeing both parked. Call Settle and Advance
/// from one thread at a time.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace zrccc {

class FaultyPlatform final : public Platform {
 public:
  enum class Op {
    OpenSerial,
    GetSerialSettings,
    SetSerialSettings,
    SetSerialTimeouts,
    ReadSerial,
    WriteSerial,
    CloseSerial,
    CreateThread,
    SetThreadTimeCritical,
    GetThreadExitCode,
    TerminateThread,
    WaitThread,
    CreateEvent,
    SetEvent,
    ResetEvent,
    WaitEvent,
    WaitAny,
    CreateLock,
    Sleep,
  };
  static constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Sleep) + 1;

  /// What a match function sees of a call. Fields that an operation does not have are null
  /// or zero; `caller` is CurrentThread() of the calling thread.
  struct Call {
    Op op;
    std::uint64_t nth;  // 1 for the first call of `op` counted since construction or Clear
    ThreadHandle caller;
    EventHandle event;    // WaitAny: its first event; ReadSerial: its wake event
    ThreadHandle thread;  // WaitAny: its first thread
    PortHandle port;
    std::uint32_t timeout_ms;  // waits and Sleep
  };

  /// Which clock Now() reads and the time-outs of the double's threads run on.
  enum class Time {
    kWrapped,  // the wrapped platform's: Now() and every wait are forwarded
    kVirtual,  // the double's own: see "Virtual time" above
  };

  /// How long Settle and Advance wait in real time for the threads to park before they give
  /// up: long enough for the slowest build flavour on a loaded machine.
  static constexpr std::chrono::milliseconds kSettleLimit{10'000};

  explicit FaultyPlatform(Platform& inner, Time time = Time::kWrapped)
      : inner_(inner), time_(time) {}

  /// The `nth` call of `op` counted from now (1: the next one) fails with `error`.
  void FailNth(Op op, int nth, OsError error);
  /// Calls of `op` for which `match` returns true fail with `error`, `times` times
  /// (-1: every time).
  void FailWhen(Op op, std::function<bool(const Call&)> match, OsError error, int times = -1);
  /// How many calls of `op` were made, failed ones included.
  std::uint64_t Calls(Op op) const;
  /// Drops every rule and sets every count back to zero.
  void Clear();

  /// Virtual time only. True once every running thread the double created is parked; false
  /// when some thread still was not after `limit` of real time (one spinning, blocked on a
  /// lock or in a serial call).
  bool Settle(std::chrono::milliseconds limit = kSettleLimit);
  /// Virtual time only. Moves the clock forward by `ms`, through every deadline on the way;
  /// the waits due at each are woken and the threads settled before the clock moves on.
  /// False, with the clock left where it had got to, when the threads did not settle.
  bool Advance(std::uint32_t ms, std::chrono::milliseconds limit = kSettleLimit);
  /// Virtual time only: how many threads of the double are parked now.
  std::uint32_t Parked() const;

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
  struct Rule {
    Op op;
    std::uint64_t nth;  // 0: decided by `match`
    std::function<bool(const Call&)> match;
    OsError error;
    int times_left;  // -1: unlimited; guarded by mutex_
  };

  /// A thread the double created under virtual time: what it runs and the event that wakes
  /// its waits when they are due. Owned by the thread from its start.
  struct Started {
    FaultyPlatform* owner;
    ThreadRoutine routine;
    void* arg;
    EventHandle due_event;  // auto-reset, on the wrapped platform
  };
  /// One wait of virtual time in progress, on the stack of the thread making it.
  struct Waiter {
    std::span<const WaitTarget> targets;  // the caller's, without due_event
    ThreadHandle caller;
    EventHandle due_event;  // the caller's Started::due_event
    bool finite;
    MonotonicTime deadline;
    bool poked = false;   // a target was signalled since the wait began
    bool parked = false;  // blocked and not poked
    bool due = false;     // Advance reached the deadline
  };

  /// Counts the call and returns the error it must fail with, or 0 to forward it.
  OsError Inject(Call call);

  static std::uint32_t StartThread(void* started);
  /// True when the calling thread's waits run on virtual time.
  bool VirtualCaller() const;
  /// A wait on `targets` (none: a sleep) in virtual time, made on a thread the double created.
  WaitResult VirtualWait(std::span<const WaitTarget> targets, std::uint32_t timeout_ms);
  /// Takes every parked waiter for which `touches` is true out of the parked ones.
  template <typename Touches>
  void PokeLocked(Touches&& touches);
  std::uint32_t ParkedLocked() const;

  Platform& inner_;
  const Time time_;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, kOpCount> calls_{};  // guarded by mutex_
  std::vector<std::shared_ptr<Rule>> rules_;     // guarded by mutex_

  // Virtual time; all guarded by mutex_.
  MonotonicTime now_{};
  std::vector<Waiter*> waiters_;
  std::uint32_t running_ = 0;          // threads created and not yet at their routine's end
  std::vector<ThreadHandle> ended_;    // threads past their routine's end, not yet closed
  std::condition_variable parked_cv_;  // a thread parked or ended
};

}  // namespace zrccc
