/*
 * Wraps another platform, inner_, and passes each call through to it. Before passing a call on,
 * Inject checks the rules set by FailNth and FailWhen, which can make that call return a chosen
 * OsError instead, and it counts every call per Op. Under virtual time, threads that this double
 * creates carry a due event. Their waits with a non-zero timeout go through VirtualWait, which
 * registers a Waiter until one of its targets or its due event is signalled. SetEvent, thread ends
 * and TerminateThread poke matching waiters, Settle waits until every running thread is parked,
 * and Advance moves now_ forward one deadline at a time. mutex_ guards rules_, calls_, waiters_,
 * ended_, running_ and now_, and parked_cv_ announces changes in parking.
 */
#include "platform/faulty_platform.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace zrccc {

namespace {

std::size_t Index(FaultyPlatform::Op op) {
  return static_cast<std::size_t>(op);
}

FaultyPlatform::Call MakeCall(FaultyPlatform::Op op) {
  // A call with only its op set; each wrapper fills in the handle or timeout that match functions
  // may look at.
  return FaultyPlatform::Call{op, 0, nullptr, nullptr, nullptr, nullptr, 0};
}

// The double (and the start block) of the calling thread, when a double created it under
// virtual time.
thread_local const void* t_owner = nullptr;
// Left null in threads the double did not create, which is what keeps VirtualCaller false there.
thread_local EventHandle t_due_event = nullptr;

}  // namespace

// nth counts from the calls already made. For example, after 3 OpenSerial calls,
// FailNth(OpenSerial, 2, e) fails the 5th. The rule fires once and is then removed, and an nth of
// 0 or below adds nothing.
void FaultyPlatform::FailNth(Op op, int nth, OsError error) {
  if (nth <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto rule = std::make_shared<Rule>();
  rule->op = op;
  rule->nth = calls_[Index(op)] + static_cast<std::uint64_t>(nth);
  rule->error = error;
  rule->times_left = 1;
  rules_.push_back(std::move(rule));
}

void FaultyPlatform::FailWhen(Op op, std::function<bool(const Call&)> match, OsError error,
                              int times) {
  // times -1 means the rule never runs out. A times of 0 or below -1, or an empty match, adds
  // nothing. nth 0 marks the rule as a match rule.
  if (!match || times == 0 || times < -1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto rule = std::make_shared<Rule>();
  rule->op = op;
  rule->nth = 0;
  rule->match = std::move(match);
  rule->error = error;
  rule->times_left = times;
  rules_.push_back(std::move(rule));
}

// Counts include calls that were made to fail.
std::uint64_t FaultyPlatform::Calls(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[Index(op)];
}

// After Clear, later FailNth rules count from zero again.
void FaultyPlatform::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  calls_.fill(0);
}

// The first rule in insertion order that hits decides the error, and 0 means pass the call
// through. The shared pointers keep a candidate alive even if another thread erases it from
// rules_.
OsError FaultyPlatform::Inject(Call call) {
  call.caller = inner_.CurrentThread();
  std::vector<std::shared_ptr<Rule>> candidates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call.nth = ++calls_[Index(call.op)];
    for (const auto& rule : rules_) {
      if (rule->op == call.op) candidates.push_back(rule);
    }
  }
  // Match functions run unlocked so that they may use the double themselves.
  for (const auto& rule : candidates) {
    // An nth rule hits only on its exact call number; a match rule asks its function.
    bool hit = rule->nth != 0 ? rule->nth == call.nth : rule->match(call);
    if (!hit) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (rule->times_left == 0) continue;  // used up by a call on another thread meanwhile
    // A rule with times -1 is never decremented here, so it stays.
    if (rule->times_left > 0 && --rule->times_left == 0) {
      rules_.erase(std::remove(rules_.begin(), rules_.end(), rule), rules_.end());
    }
    return rule->error;
  }
  return 0;
}

// ---- serial device ----------------------------------------------------------------------

OsError FaultyPlatform::OpenSerial(const char* name, PortHandle* port) {
  if (OsError e = Inject(MakeCall(Op::OpenSerial))) {
    // Nulls the handle so that a caller which closes whatever it got back is handed nothing.
    if (port != nullptr) *port = nullptr;
    return e;
  }
  return inner_.OpenSerial(name, port);
}

OsError FaultyPlatform::GetSerialSettings(PortHandle port, SerialSettings* settings) {
  Call call = MakeCall(Op::GetSerialSettings);
  call.port = port;
  if (OsError e = Inject(call)) return e;
  return inner_.GetSerialSettings(port, settings);
}

OsError FaultyPlatform::SetSerialSettings(PortHandle port, const SerialSettings& settings) {
  Call call = MakeCall(Op::SetSerialSettings);
  call.port = port;
  if (OsError e = Inject(call)) return e;
  return inner_.SetSerialSettings(port, settings);
}

OsError FaultyPlatform::SetSerialTimeouts(PortHandle port, const SerialTimeouts& timeouts) {
  Call call = MakeCall(Op::SetSerialTimeouts);
  call.port = port;
  if (OsError e = Inject(call)) return e;
  return inner_.SetSerialTimeouts(port, timeouts);
}

OsError FaultyPlatform::ReadSerial(PortHandle port, std::uint8_t* buffer, std::uint32_t length,
                                   std::uint32_t* got, EventHandle wake) {
  Call call = MakeCall(Op::ReadSerial);
  call.port = port;
  call.event = wake;
  if (OsError e = Inject(call)) {
    if (got != nullptr) *got = 0;
    return e;
  }
  return inner_.ReadSerial(port, buffer, length, got, wake);
}

OsError FaultyPlatform::WriteSerial(PortHandle port, const std::uint8_t* data, std::uint32_t length,
                                    std::uint32_t* written) {
  Call call = MakeCall(Op::WriteSerial);
  call.port = port;
  if (OsError e = Inject(call)) {
    if (written != nullptr) *written = 0;
    return e;
  }
  return inner_.WriteSerial(port, data, length, written);
}

OsError FaultyPlatform::CloseSerial(PortHandle port) {
  Call call = MakeCall(Op::CloseSerial);
  call.port = port;
  OsError injected = Inject(call);
  // The real close always runs, so the port is released even when a failure is injected; an
  // injected error takes precedence in the return.
  OsError real = inner_.CloseSerial(port);
  return injected != 0 ? injected : real;
}

// ---- threads ----------------------------------------------------------------------------

OsError FaultyPlatform::CreateThread(ThreadRoutine routine, void* arg, ThreadHandle* thread) {
  if (OsError e = Inject(MakeCall(Op::CreateThread))) {
    if (thread != nullptr) *thread = nullptr;
    return e;
  }
  // With wrapped time the thread gets no due event and is not counted by Settle.
  if (time_ == Time::kWrapped) return inner_.CreateThread(routine, arg, thread);
  auto started = std::make_unique<Started>(Started{this, routine, arg, nullptr});
  // An auto-reset event, initially unset, that Advance sets when this thread's deadline passes.
  if (OsError e = inner_.CreateEvent(false, false, &started->due_event)) {
    if (thread != nullptr) *thread = nullptr;
    return e;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;  // counted before it runs, so that Settle waits for its first wait
  }
  // On failure, the due event and the running_ count are undone, and Settle is woken so it sees
  // the lower count.
  if (OsError e = inner_.CreateThread(&FaultyPlatform::StartThread, started.get(), thread)) {
    inner_.CloseEvent(started->due_event);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    parked_cv_.notify_all();
    return e;
  }
  (void)started.release();  // the thread owns it now
  return 0;
}

std::uint32_t FaultyPlatform::StartThread(void* arg) {
  // Owns the start block for the thread's whole life and frees it when the thread ends.
  const std::unique_ptr<Started> started(static_cast<Started*>(arg));
  FaultyPlatform& self = *started->owner;
  // From here on, VirtualCaller is true inside this thread.
  t_owner = &self;
  t_due_event = started->due_event;
  const std::uint32_t code = started->routine(started->arg);
  t_owner = nullptr;
  t_due_event = nullptr;
  // The thread-locals are cleared first, so no virtual wait can use this event after it is closed.
  self.inner_.CloseEvent(started->due_event);
  const ThreadHandle me = self.inner_.CurrentThread();
  {
    std::lock_guard<std::mutex> lock(self.mutex_);
    --self.running_;
    // ended_ lets a later VirtualWait on this thread see that the thread already ended, even if
    // the poke came before that wait registered.
    self.ended_.push_back(me);
    // Its waiters are as good as woken: the wrapped platform signals the thread next.
    self.PokeLocked([me](const Waiter& w) {
      return std::any_of(w.targets.begin(), w.targets.end(),
                         [me](const WaitTarget& t) { return t.thread == me; });
    });
  }
  self.parked_cv_.notify_all();
  return code;
}

OsError FaultyPlatform::SetThreadTimeCritical(ThreadHandle thread) {
  Call call = MakeCall(Op::SetThreadTimeCritical);
  call.thread = thread;
  if (OsError e = Inject(call)) return e;
  return inner_.SetThreadTimeCritical(thread);
}

OsError FaultyPlatform::GetThreadExitCode(ThreadHandle thread, std::uint32_t* exit_code) {
  Call call = MakeCall(Op::GetThreadExitCode);
  call.thread = thread;
  if (OsError e = Inject(call)) return e;
  return inner_.GetThreadExitCode(thread, exit_code);
}

OsError FaultyPlatform::TerminateThread(ThreadHandle thread, std::uint32_t exit_code) {
  Call call = MakeCall(Op::TerminateThread);
  call.thread = thread;
  if (OsError e = Inject(call)) return e;
  if (time_ == Time::kWrapped) return inner_.TerminateThread(thread, exit_code);
  std::lock_guard<std::mutex> lock(mutex_);  // as for SetEvent
  const OsError e = inner_.TerminateThread(thread, exit_code);
  // Its waits now fail at once: it runs to its end.
  if (e == 0) PokeLocked([thread](const Waiter& w) { return w.caller == thread; });
  return e;
}

WaitResult FaultyPlatform::WaitThread(ThreadHandle thread, std::uint32_t timeout_ms) {
  Call call = MakeCall(Op::WaitThread);
  call.thread = thread;
  call.timeout_ms = timeout_ms;
  if (OsError e = Inject(call)) return {kWaitFailed, e};
  // A zero timeout is a poll and goes to the inner platform directly, as does any wait from a
  // thread the double did not create.
  if (timeout_ms != 0 && VirtualCaller()) {
    const WaitTarget target[] = {{nullptr, thread}};
    return VirtualWait(target, timeout_ms);
  }
  return inner_.WaitThread(thread, timeout_ms);
}

void FaultyPlatform::CloseThread(ThreadHandle thread) {
  inner_.CloseThread(thread);
  // ended_ is filled only under virtual time, so only then is the closed handle dropped from it.
  if (time_ == Time::kVirtual) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.erase(std::remove(ended_.begin(), ended_.end(), thread), ended_.end());
  }
}

ThreadHandle FaultyPlatform::CurrentThread() {
  return inner_.CurrentThread();
}

// ---- events -----------------------------------------------------------------------------

OsError FaultyPlatform::CreateEvent(bool manual_reset, bool initially_set, EventHandle* event) {
  if (OsError e = Inject(MakeCall(Op::CreateEvent))) {
    if (event != nullptr) *event = nullptr;
    return e;
  }
  return inner_.CreateEvent(manual_reset, initially_set, event);
}

OsError FaultyPlatform::SetEvent(EventHandle event) {
  Call call = MakeCall(Op::SetEvent);
  call.event = event;
  if (OsError e = Inject(call)) return e;
  if (time_ == Time::kWrapped) return inner_.SetEvent(event);
  // The set happens under the lock: a waiter that it wakes cannot begin its next wait (and
  // be taken for woken by this set) until the pokes are made.
  std::lock_guard<std::mutex> lock(mutex_);
  const OsError e = inner_.SetEvent(event);
  if (e == 0) {
    PokeLocked([event](const Waiter& w) {
      return std::any_of(w.targets.begin(), w.targets.end(),
                         [event](const WaitTarget& t) { return t.event == event; });
    });
  }
  return e;
}

OsError FaultyPlatform::ResetEvent(EventHandle event) {
  Call call = MakeCall(Op::ResetEvent);
  call.event = event;
  if (OsError e = Inject(call)) return e;
  return inner_.ResetEvent(event);
}

WaitResult FaultyPlatform::WaitEvent(EventHandle event, std::uint32_t timeout_ms) {
  Call call = MakeCall(Op::WaitEvent);
  call.event = event;
  call.timeout_ms = timeout_ms;
  if (OsError e = Inject(call)) return {kWaitFailed, e};
  if (timeout_ms != 0 && VirtualCaller()) {
    const WaitTarget target[] = {{event, nullptr}};
    return VirtualWait(target, timeout_ms);
  }
  return inner_.WaitEvent(event, timeout_ms);
}

WaitResult FaultyPlatform::WaitAny(std::span<const WaitTarget> targets, std::uint32_t timeout_ms) {
  Call call = MakeCall(Op::WaitAny);
  for (const WaitTarget& t : targets) {
    // Match functions see the first non-null event and the first non-null thread among the
    // targets.
    if (call.event == nullptr) call.event = t.event;
    if (call.thread == nullptr) call.thread = t.thread;
  }
  call.timeout_ms = timeout_ms;
  if (OsError e = Inject(call)) return {kWaitFailed, e};
  // VirtualWait appends the due event, so a list that already fills kMaxWaitTargets falls back to
  // a real-time wait.
  if (timeout_ms != 0 && targets.size() < kMaxWaitTargets && VirtualCaller()) {
    return VirtualWait(targets, timeout_ms);
  }
  return inner_.WaitAny(targets, timeout_ms);
}

void FaultyPlatform::CloseEvent(EventHandle event) {
  inner_.CloseEvent(event);
}

// ---- locks ------------------------------------------------------------------------------

OsError FaultyPlatform::CreateLock(LockHandle* lock) {
  if (OsError e = Inject(MakeCall(Op::CreateLock))) {
    if (lock != nullptr) *lock = nullptr;
    return e;
  }
  return inner_.CreateLock(lock);
}

void FaultyPlatform::EnterLock(LockHandle lock) {
  inner_.EnterLock(lock);
}
void FaultyPlatform::LeaveLock(LockHandle lock) {
  inner_.LeaveLock(lock);
}
void FaultyPlatform::DeleteLock(LockHandle lock) {
  inner_.DeleteLock(lock);
}

// ---- misc -------------------------------------------------------------------------------

OsError FaultyPlatform::Sleep(std::uint32_t ms) {
  Call call = MakeCall(Op::Sleep);
  call.timeout_ms = ms;
  if (OsError e = Inject(call)) return e;
  if (ms != 0 && VirtualCaller()) {
    // A wait with no targets: only the due event ends it, once Advance passes ms.
    const WaitResult r = VirtualWait({}, ms);
    return r.status == kWaitFailed ? r.error : 0;
  }
  return inner_.Sleep(ms);
}

MonotonicTime FaultyPlatform::Now() {
  // Under virtual time, only Advance moves this clock.
  if (time_ == Time::kWrapped) return inner_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

// ---- virtual time -----------------------------------------------------------------------

bool FaultyPlatform::VirtualCaller() const {
  return time_ == Time::kVirtual && t_owner == this;
}

template <typename Touches>
void FaultyPlatform::PokeLocked(Touches&& touches) {
  // poked stops a waiter that has not yet parked from parking. Clearing parked makes Settle wait
  // for that thread to reach its next wait.
  for (Waiter* w : waiters_) {
    if (!touches(*w)) continue;
    w->poked = true;
    w->parked = false;
  }
}

std::uint32_t FaultyPlatform::ParkedLocked() const {
  return static_cast<std::uint32_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const Waiter* w) { return w->parked; }));
}

WaitResult FaultyPlatform::VirtualWait(std::span<const WaitTarget> targets,
                                       std::uint32_t timeout_ms) {
  // Callers pass fewer than kMaxWaitTargets: the last place is the due event's.
  std::array<WaitTarget, kMaxWaitTargets> all{};
  std::copy(targets.begin(), targets.end(), all.begin());
  all[targets.size()] = WaitTarget{t_due_event, nullptr};
  const std::span<const WaitTarget> with_due(all.data(), targets.size() + 1);
  // Only Advance sets it, and only for a registered waiter: a set left from a wait that
  // ended otherwise is cleared before this one registers.
  (void)inner_.ResetEvent(t_due_event);

  // A kInfiniteWait wait gets no deadline, so Advance never makes it due; only its targets can end
  // it.
  Waiter w{targets, inner_.CurrentThread(), t_due_event, timeout_ms != kInfiniteWait, {}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (w.finite) w.deadline = now_ + std::chrono::milliseconds(timeout_ms);
    waiters_.push_back(&w);
  }
  // Deregisters the waiter on every return path, before w goes out of scope.
  struct Leave {
    FaultyPlatform& self;
    Waiter* w;
    ~Leave() {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.waiters_.erase(std::remove(self.waiters_.begin(), self.waiters_.end(), w),
                          self.waiters_.end());
    }
  } leave{*this, &w};

  // What the objects hold already (a signal made before the waiter was registered pokes
  // nobody); in a terminated thread this fails at once.
  if (!targets.empty()) {
    const WaitResult now = inner_.WaitAny(targets, 0);
    if (now.status != kWaitTimeout) return now;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread target that ended before this wait registered would never poke it.
    const bool thread_ended = std::any_of(targets.begin(), targets.end(), [&](const auto& t) {
      return t.thread != nullptr &&
             std::find(ended_.begin(), ended_.end(), t.thread) != ended_.end();
    });
    // The waiter parks only if nothing has woken it yet: no poke, no due, and no ended target
    // thread.
    w.parked = !w.poked && !w.due && !thread_ended;
  }
  parked_cv_.notify_all();
  for (;;) {
    const WaitResult r = inner_.WaitAny(with_due, kInfiniteWait);
    // The due event's index is targets.size(); any other signal, a time-out or a failure is
    // returned as the inner wait gave it.
    if (r.status != kWaitSignalled || r.index != targets.size()) return r;
    std::lock_guard<std::mutex> lock(mutex_);
    // The due event counts only if Advance marked this waiter due; otherwise the loop waits again.
    if (w.due) return WaitResult{kWaitTimeout, 0, 0};
  }
}

// Returns true once every running thread the double created is parked within limit. It returns
// false on time-out or under wrapped time.
bool FaultyPlatform::Settle(std::chrono::milliseconds limit) {
  if (time_ == Time::kWrapped) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return parked_cv_.wait_for(lock, limit, [this] { return ParkedLocked() == running_; });
}

// For example, with now_ 0, a deadline at 10 and Advance(25): now_ goes to 10 and that waiter is
// woken. If its thread then waits 10 ms again, now_ goes to 20, and with no deadline left at or
// below 25 it ends at 25.
bool FaultyPlatform::Advance(std::uint32_t ms, std::chrono::milliseconds limit) {
  if (time_ == Time::kWrapped) return false;
  MonotonicTime target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = now_ + std::chrono::milliseconds(ms);
  }
  for (;;) {
    // Each step first lets woken threads run and register their next waits, so a deadline those
    // new waits set inside the span is not skipped.
    if (!Settle(limit)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<MonotonicTime> next;
    for (const Waiter* w : waiters_) {
      if (w->finite && !w->due && (!next || w->deadline < *next)) next = w->deadline;
    }
    if (!next || *next > target) {
      now_ = target;
      return true;
    }
    now_ = std::max(now_, *next);
    for (Waiter* w : waiters_) {
      if (!w->finite || w->due || w->deadline > now_) continue;
      w->due = true;
      // Not parked until its thread waits again, so the next Settle waits for it.
      w->parked = false;
      (void)inner_.SetEvent(w->due_event);
    }
  }
}

std::uint32_t FaultyPlatform::Parked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ParkedLocked();
}

// Error texts are passed through and never counted or injected.
bool FaultyPlatform::ErrorText(OsError error, char* out, std::size_t capacity) {
  return inner_.ErrorText(error, out, capacity);
}

}  // namespace zrccc
