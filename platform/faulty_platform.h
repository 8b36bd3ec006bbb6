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
/// ErrorText) are always forwarded.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  explicit FaultyPlatform(Platform& inner) : inner_(inner) {}

  /// The `nth` call of `op` counted from now (1: the next one) fails with `error`.
  void FailNth(Op op, int nth, OsError error);
  /// Calls of `op` for which `match` returns true fail with `error`, `times` times
  /// (-1: every time).
  void FailWhen(Op op, std::function<bool(const Call&)> match, OsError error, int times = -1);
  /// How many calls of `op` were made, failed ones included.
  std::uint64_t Calls(Op op) const;
  /// Drops every rule and sets every count back to zero.
  void Clear();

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
  bool ErrorText(OsError error, char* out, std::size_t capacity) override;

 private:
  struct Rule {
    Op op;
    std::uint64_t nth;  // 0: decided by `match`
    std::function<bool(const Call&)> match;
    OsError error;
    int times_left;  // -1: unlimited; guarded by mutex_
  };

  /// Counts the call and returns the error it must fail with, or 0 to forward it.
  OsError Inject(Call call);

  Platform& inner_;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, kOpCount> calls_{};  // guarded by mutex_
  std::vector<std::shared_ptr<Rule>> rules_;     // guarded by mutex_
};

}  // namespace zrccc
