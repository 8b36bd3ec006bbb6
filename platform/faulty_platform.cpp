#include "platform/faulty_platform.h"

#include <algorithm>
#include <utility>

namespace zrccc {

namespace {

std::size_t Index(FaultyPlatform::Op op) {
  return static_cast<std::size_t>(op);
}

FaultyPlatform::Call MakeCall(FaultyPlatform::Op op) {
  return FaultyPlatform::Call{op, 0, nullptr, nullptr, nullptr, nullptr, 0};
}

}  // namespace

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

std::uint64_t FaultyPlatform::Calls(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[Index(op)];
}

void FaultyPlatform::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  calls_.fill(0);
}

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
    bool hit = rule->nth != 0 ? rule->nth == call.nth : rule->match(call);
    if (!hit) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (rule->times_left == 0) continue;  // used up by a call on another thread meanwhile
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
  OsError real = inner_.CloseSerial(port);
  return injected != 0 ? injected : real;
}

// ---- threads ----------------------------------------------------------------------------

OsError FaultyPlatform::CreateThread(ThreadRoutine routine, void* arg, ThreadHandle* thread) {
  if (OsError e = Inject(MakeCall(Op::CreateThread))) {
    if (thread != nullptr) *thread = nullptr;
    return e;
  }
  return inner_.CreateThread(routine, arg, thread);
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
  return inner_.TerminateThread(thread, exit_code);
}

WaitResult FaultyPlatform::WaitThread(ThreadHandle thread, std::uint32_t timeout_ms) {
  Call call = MakeCall(Op::WaitThread);
  call.thread = thread;
  call.timeout_ms = timeout_ms;
  if (OsError e = Inject(call)) return {kWaitFailed, e};
  return inner_.WaitThread(thread, timeout_ms);
}

void FaultyPlatform::CloseThread(ThreadHandle thread) {
  inner_.CloseThread(thread);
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
  return inner_.SetEvent(event);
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
  return inner_.WaitEvent(event, timeout_ms);
}

WaitResult FaultyPlatform::WaitAny(std::span<const WaitTarget> targets, std::uint32_t timeout_ms) {
  Call call = MakeCall(Op::WaitAny);
  for (const WaitTarget& t : targets) {
    if (call.event == nullptr) call.event = t.event;
    if (call.thread == nullptr) call.thread = t.thread;
  }
  call.timeout_ms = timeout_ms;
  if (OsError e = Inject(call)) return {kWaitFailed, e};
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
  return inner_.Sleep(ms);
}

bool FaultyPlatform::ErrorText(OsError error, char* out, std::size_t capacity) {
  return inner_.ErrorText(error, out, capacity);
}

}  // namespace zrccc
