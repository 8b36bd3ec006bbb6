/*
 * Tests FaultyPlatform, a double over the real platform that the fixture provides as platform_.
 * The first part covers error injection. FailNth fails the nth call of one operation, counted from
 * when the rule is set. FailWhen fails calls that a predicate picks from their details, a given
 * number of times. Calls counts calls per operation, and Clear drops both rules and counts. The
 * second part runs the double on a virtual clock: threads it creates park in timed waits until
 * Advance moves the clock to their deadline, Settle waits until each such thread is parked or
 * ended, and waits made on other threads keep the real clock. Tests close what they open, since
 * the fixture is leak-checked.
 */
#include "platform/faulty_platform.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "platform_fixture.h"
#include "tools/pty/pty_pair.h"

namespace zrccc {
namespace {

using Op = FaultyPlatform::Op;
using testing::LeakCheckedTest;
using testing::Task;

constexpr OsError kInjected = EXDEV;  // an error none of the calls below would give by itself

class FaultyPlatformTest : public LeakCheckedTest {
 protected:
  // faulty_ wraps the fixture's platform_, so calls made on platform_ directly skip the rules and
  // are not counted.
  FaultyPlatform faulty_{platform_};
};

// Every operation that can fail: its first call after FailNth(op, 1) fails with the chosen
// error without reaching the real platform, and the next call goes through again.
class FaultyOpsTest : public FaultyPlatformTest {
 protected:
  void SetUp() override {
    FaultyPlatformTest::SetUp();
    // The pty gives the port cases a serial device to open, read and write without hardware.
    pty_.emplace();
    ASSERT_TRUE(pty_->ok());
    ASSERT_EQ(platform_.OpenSerial(pty_->slave_path().c_str(), &port_), 0u);
    ASSERT_EQ(platform_.CreateEvent(true, false, &go_), 0u);
    ASSERT_EQ(platform_.CreateLock(&lock_), 0u);
    // The helper waits up to 20 s on go_, which gives the thread cases a live thread to raise,
    // query, terminate and wait for.
    ASSERT_EQ(platform_.CreateThread(&Task::Run, &helper_task_, &helper_), 0u);
  }
  void TearDown() override {
    // go_ is set before the handle is closed, so a helper still waiting ends rather than holding
    // up the teardown for its 20 s.
    platform_.SetEvent(go_);
    platform_.CloseThread(helper_);
    platform_.CloseEvent(go_);
    platform_.DeleteLock(lock_);
    platform_.CloseSerial(port_);
    pty_.reset();
    FaultyPlatformTest::TearDown();
  }

  // Held in an optional so SetUp can build the pair after the base SetUp, and TearDown can destroy
  // it before the base TearDown runs its checks.
  std::optional<tools::PtyPair> pty_;
  PortHandle port_ = nullptr;
  EventHandle go_ = nullptr;
  LockHandle lock_ = nullptr;
  Task helper_task_{[this] {
    platform_.WaitEvent(go_, 20000);
    return 0u;
  }};
  ThreadHandle helper_ = nullptr;
};

TEST_F(FaultyOpsTest, Faulty_EveryOperationCanBeFailed) {
  // Each call returns its error; a create also checks that a failure leaves its handle null.
  auto create_check = [](OsError e, auto* handle, auto close) {
    if (e != 0) {
      EXPECT_EQ(*handle, nullptr) << "a failed create must leave its handle null";
    } else {
      close(*handle);
    }
    return e;
  };
  // Signalled and timed-out waits both map to 0; only kWaitFailed passes its error on.
  auto wait_error = [](WaitResult r) { return r.status == kWaitFailed ? r.error : 0u; };
  std::uint8_t byte = 0;
  std::uint32_t count = 0;
  SerialSettings settings;
  std::uint32_t code = 0;

  struct Case {
    Op op;
    std::function<OsError()> call;
  };
  const Case cases[] = {
      {Op::OpenSerial,
       [&] {
         PortHandle p = reinterpret_cast<PortHandle>(&byte);
         platform_.CloseSerial(port_);  // the device admits one handle at a time
         port_ = nullptr;
         OsError e = create_check(faulty_.OpenSerial(pty_->slave_path().c_str(), &p), &p,
                                  [&](PortHandle h) { platform_.CloseSerial(h); });
         // port_ is reopened after each call so the cases after this one still have a port.
         EXPECT_EQ(platform_.OpenSerial(pty_->slave_path().c_str(), &port_), 0u);
         return e;
       }},
      {Op::GetSerialSettings, [&] { return faulty_.GetSerialSettings(port_, &settings); }},
      {Op::SetSerialSettings,
       [&] {
         SerialSettings s;
         s.baud_rate = 9600;
         return faulty_.SetSerialSettings(port_, s);
       }},
      {Op::SetSerialTimeouts,
       [&] {
         return faulty_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 0});
       }},
      {Op::ReadSerial,
       [&] {
         // Reads are set to return at once through platform_, so the real second read does not
         // block on the empty pty, and the change is not counted.
         platform_.SetSerialTimeouts(port_, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 0});
         // count starts at 99 so that a failed read which does not zero it is caught.
         count = 99;
         OsError e = faulty_.ReadSerial(port_, &byte, 1, &count, nullptr);
         if (e != 0) {
           EXPECT_EQ(count, 0u);
         }
         return e;
       }},
      {Op::WriteSerial,
       [&] {
         count = 99;
         OsError e = faulty_.WriteSerial(port_, &byte, 1, &count);
         EXPECT_EQ(count, e != 0 ? 0u : 1u);
         return e;
       }},
      {Op::CloseSerial,
       [&] {
         platform_.CloseSerial(port_);
         port_ = nullptr;
         PortHandle p = nullptr;
         // Each call closes its own fresh handle rather than port_, so the injected close and the
         // real close act on different handles.
         EXPECT_EQ(platform_.OpenSerial(pty_->slave_path().c_str(), &p), 0u);
         OsError e =
             faulty_.CloseSerial(p);  // released either way; the teardown counts descriptors
         EXPECT_EQ(platform_.OpenSerial(pty_->slave_path().c_str(), &port_), 0u);
         return e;
       }},
      {Op::CreateThread,
       [&] {
         Task quick{[] { return 0u; }};
         ThreadHandle t = reinterpret_cast<ThreadHandle>(&byte);
         return create_check(faulty_.CreateThread(&Task::Run, &quick, &t), &t,
                             [&](ThreadHandle h) { platform_.CloseThread(h); });
       }},
      {Op::SetThreadTimeCritical, [&] { return faulty_.SetThreadTimeCritical(helper_); }},
      {Op::GetThreadExitCode, [&] { return faulty_.GetThreadExitCode(helper_, &code); }},
      // Terminating the helper is harmless: it only waits, and fails at once from then on.
      {Op::TerminateThread, [&] { return faulty_.TerminateThread(helper_, 4000000000u); }},
      {Op::WaitThread, [&] { return wait_error(faulty_.WaitThread(helper_, 5000)); }},
      {Op::CreateEvent,
       [&] {
         EventHandle e = reinterpret_cast<EventHandle>(&byte);
         return create_check(faulty_.CreateEvent(false, false, &e), &e,
                             [&](EventHandle h) { platform_.CloseEvent(h); });
       }},
      {Op::SetEvent, [&] { return faulty_.SetEvent(go_); }},
      {Op::ResetEvent, [&] { return faulty_.ResetEvent(go_); }},
      {Op::WaitEvent, [&] { return wait_error(faulty_.WaitEvent(go_, 0)); }},
      {Op::WaitAny,
       [&] {
         // One target of each kind: an event, and a thread given in the second slot.
         const WaitTarget targets[] = {{go_, nullptr}, {nullptr, helper_}};
         return wait_error(faulty_.WaitAny(targets, 0));
       }},
      {Op::CreateLock,
       [&] {
         LockHandle l = reinterpret_cast<LockHandle>(&byte);
         return create_check(faulty_.CreateLock(&l), &l,
                             [&](LockHandle h) { platform_.DeleteLock(h); });
       }},
      {Op::Sleep, [&] { return faulty_.Sleep(1); }},
  };
  // There is one case per Op, so adding an operation to FaultyPlatform fails this check until a
  // case is added here.
  ASSERT_EQ(std::size(cases), FaultyPlatform::kOpCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // Clear resets the counts, so Calls reads 1 and then 2 for this case alone.
    faulty_.Clear();
    faulty_.FailNth(c.op, 1, kInjected);
    // FailNth(op, 1, ...) fails the very next call with kInjected, without reaching the real
    // platform.
    EXPECT_EQ(c.call(), kInjected);
    EXPECT_EQ(faulty_.Calls(c.op), 1u);
    EXPECT_NE(c.call(), kInjected) << "the second call must reach the real platform";
    EXPECT_EQ(faulty_.Calls(c.op), 2u);
  }
}

TEST_F(FaultyPlatformTest, Faulty_FailNthCountsFromNow) {
  std::vector<EventHandle> made;
  auto create = [&] {
    EventHandle e = nullptr;
    OsError error = faulty_.CreateEvent(false, false, &e);
    if (e != nullptr) made.push_back(e);
    return error;
  };
  ASSERT_EQ(create(), 0u);
  ASSERT_EQ(create(), 0u);
  faulty_.FailNth(Op::CreateEvent, 2, ENOMEM);  // the 4th call overall
  faulty_.FailNth(Op::SetEvent, 1, EIO);        // other operations are counted apart
  EXPECT_EQ(create(), 0u);
  EXPECT_EQ(create(), static_cast<OsError>(ENOMEM));
  EXPECT_EQ(create(), 0u);
  EXPECT_EQ(faulty_.Calls(Op::CreateEvent), 5u);
  // The failed create leaves its handle null, so made holds only the four real events, all closed
  // at the end.
  EXPECT_EQ(made.size(), 4u);
  // The SetEvent rule waited unchanged through five CreateEvent calls, so the first SetEvent fails
  // and the second goes through.
  EXPECT_EQ(faulty_.SetEvent(made[0]), static_cast<OsError>(EIO));
  EXPECT_EQ(faulty_.SetEvent(made[0]), 0u);
  for (EventHandle e : made) faulty_.CloseEvent(e);
}

TEST_F(FaultyPlatformTest, Faulty_FailWhenSelectsByHandleAndStopsAfterItsTimes) {
  EventHandle a = nullptr;
  EventHandle b = nullptr;
  // A real wait on either event returns signalled at once, as the first wait below expects.
  ASSERT_EQ(platform_.CreateEvent(true, true, &a), 0u);
  ASSERT_EQ(platform_.CreateEvent(true, true, &b), 0u);
  std::vector<std::uint64_t> seen_nth;
  std::vector<std::uint32_t> seen_timeout;
  faulty_.FailWhen(
      Op::WaitEvent,
      [&](const FaultyPlatform::Call& call) {
        seen_nth.push_back(call.nth);
        seen_timeout.push_back(call.timeout_ms);
        EXPECT_EQ(call.op, Op::WaitEvent);
        // caller is null because this test thread was not created by the double.
        EXPECT_EQ(call.caller, nullptr);
        EXPECT_GE(faulty_.Calls(Op::WaitEvent), call.nth)
            << "a match may call back into the double";
        // Only waits on b match; the wait on a still counts as call 1.
        return call.event == b;
      },
      EIO, 2);
  EXPECT_EQ(faulty_.WaitEvent(a, 11).status, kWaitSignalled);
  WaitResult r = faulty_.WaitEvent(b, 12);
  EXPECT_EQ(r.status, kWaitFailed);
  EXPECT_EQ(r.error, static_cast<OsError>(EIO));
  EXPECT_EQ(faulty_.WaitEvent(b, 13).status, kWaitFailed);
  EXPECT_EQ(faulty_.WaitEvent(b, 14).status, kWaitSignalled) << "the rule fired twice and is spent";
  EXPECT_EQ(seen_nth, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(seen_timeout, (std::vector<std::uint32_t>{11, 12, 13}));
  EXPECT_EQ(faulty_.Calls(Op::WaitEvent), 4u);
  platform_.CloseEvent(a);
  platform_.CloseEvent(b);
}

TEST_F(FaultyPlatformTest, Faulty_FailWhenSelectsTheCallingThread) {
  // Atomic because the task writes target while the predicate reads it on whichever thread calls
  // Sleep, including this one.
  std::atomic<ThreadHandle> target{nullptr};
  OsError in_target = 0;
  Task task{[&] {
    target = faulty_.CurrentThread();
    in_target = faulty_.Sleep(1);
    return 0u;
  }};
  faulty_.FailWhen(
      Op::Sleep,
      [&](const FaultyPlatform::Call& call) {
        // Rejecting null keeps the rule off threads the double did not create, whose caller is
        // null, such as this test thread's Sleep below.
        return call.caller != nullptr && call.caller == target.load();
      },
      EINTR);
  ThreadHandle t = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &task, &t), 0u);
  faulty_.CloseThread(t);
  // in_target is read right after CloseThread, so this relies on CloseThread returning only once
  // the task has run.
  EXPECT_EQ(in_target, static_cast<OsError>(EINTR));
  EXPECT_EQ(faulty_.Sleep(1), 0u) << "other threads are not affected";
}

TEST_F(FaultyPlatformTest, Faulty_ClearDropsRulesAndCounts) {
  faulty_.FailNth(Op::Sleep, 1, EIO);
  faulty_.FailWhen(
      Op::Sleep, [](const FaultyPlatform::Call&) { return true; }, EIO);
  EXPECT_EQ(faulty_.Sleep(0), static_cast<OsError>(EIO));
  faulty_.Clear();
  EXPECT_EQ(faulty_.Calls(Op::Sleep), 0u);
  EXPECT_EQ(faulty_.Sleep(0), 0u);
  EXPECT_EQ(faulty_.Calls(Op::Sleep), 1u);
}

// Many threads race for a rule with a fixed number of firings: it fires exactly that often.
TEST_F(FaultyPlatformTest, Faulty_RuleTimesHoldAcrossThreads) {
  EventHandle e = nullptr;
  ASSERT_EQ(platform_.CreateEvent(true, false, &e), 0u);
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 500;
  constexpr int kTimes = 7;
  // The seven firings are shared by every thread, not given to each.
  faulty_.FailWhen(
      Op::SetEvent, [](const FaultyPlatform::Call&) { return true; }, EIO, kTimes);
  std::atomic<int> failures{0};
  Task task{[&] {
    for (int i = 0; i < kCallsEach; ++i) {
      if (faulty_.SetEvent(e) != 0) ++failures;
    }
    return 0u;
  }};
  ThreadHandle threads[kThreads] = {};
  for (ThreadHandle& t : threads) ASSERT_EQ(faulty_.CreateThread(&Task::Run, &task, &t), 0u);
  for (ThreadHandle t : threads) faulty_.CloseThread(t);
  // Exactly kTimes of the 2000 calls fail however the threads interleave, and Calls counts all
  // 2000, failed or not.
  EXPECT_EQ(failures.load(), kTimes);
  EXPECT_EQ(faulty_.Calls(Op::SetEvent), static_cast<std::uint64_t>(kThreads * kCallsEach));
  platform_.CloseEvent(e);
}

// ---- virtual time -----------------------------------------------------------------------

using std::chrono::milliseconds;

class VirtualTimeTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_EQ(platform_.CreateEvent(true, false, &event_), 0u);
    ASSERT_EQ(platform_.CreateEvent(true, false, &other_), 0u);
  }
  void TearDown() override {
    platform_.CloseEvent(event_);
    platform_.CloseEvent(other_);
    LeakCheckedTest::TearDown();
  }

  // kVirtual starts the double's clock at zero and moves it only through Advance.
  FaultyPlatform faulty_{platform_, FaultyPlatform::Time::kVirtual};
  EventHandle event_ = nullptr;
  EventHandle other_ = nullptr;
};

TEST_F(VirtualTimeTest, Virtual_ClockMovesOnlyWhenAdvanced) {
  EXPECT_EQ(faulty_.Now(), MonotonicTime{});
  ASSERT_EQ(platform_.Sleep(20), 0u);  // real time passes; the double's does not
  EXPECT_EQ(faulty_.Now(), MonotonicTime{});
  // With no thread to wait for, Advance has nothing to settle first and just moves the clock.
  ASSERT_TRUE(faulty_.Advance(1250));
  EXPECT_EQ(faulty_.Now(), milliseconds(1250));
  ASSERT_TRUE(faulty_.Advance(0));
  EXPECT_EQ(faulty_.Now(), milliseconds(1250));
  EXPECT_TRUE(faulty_.Settle()) << "no thread: nothing to wait for";
}

TEST_F(VirtualTimeTest, Virtual_WrappedClockIsForwardedAndCannotBeMoved) {
  // Without kVirtual the double forwards Now to platform_, so its reading lies between two real
  // readings taken around it, and Advance and Settle refuse with false.
  FaultyPlatform wrapped(platform_);
  const MonotonicTime before = platform_.Now();
  const MonotonicTime seen = wrapped.Now();
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, platform_.Now());
  EXPECT_FALSE(wrapped.Advance(10));
  EXPECT_FALSE(wrapped.Settle(milliseconds(0)));
}

// Each kind of wait with a time-out, made on a thread of the double: it times out when the
// clock reaches its deadline, not a millisecond before, and no real time is spent on it.
struct TimedWaitCase {
  const char* name;
  std::function<bool(FaultyPlatform&, EventHandle, EventHandle, ThreadHandle, std::uint32_t)>
      wait;  // true when the call reported its time-out
};

TEST_F(VirtualTimeTest, Virtual_EveryTimedWaitEndsExactlyAtItsDeadline) {
  // Sleep has no time-out status, so its case counts a 0 return as having slept the full time.
  const TimedWaitCase cases[] = {
      {"WaitEvent", [](FaultyPlatform& p, EventHandle e, EventHandle, ThreadHandle,
                       std::uint32_t ms) { return p.WaitEvent(e, ms).status == kWaitTimeout; }},
      {"WaitAny",
       [](FaultyPlatform& p, EventHandle e, EventHandle o, ThreadHandle, std::uint32_t ms) {
         const WaitTarget targets[] = {{e, nullptr}, {o, nullptr}};
         return p.WaitAny(targets, ms).status == kWaitTimeout;
       }},
      {"WaitThread", [](FaultyPlatform& p, EventHandle, EventHandle, ThreadHandle t,
                        std::uint32_t ms) { return p.WaitThread(t, ms).status == kWaitTimeout; }},
      {"Sleep", [](FaultyPlatform& p, EventHandle, EventHandle, ThreadHandle,
                   std::uint32_t ms) { return p.Sleep(ms) == 0; }},
  };
  constexpr std::uint32_t kTimeoutMs = 1250;
  for (const TimedWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread that runs until `event_` is set, for WaitThread to wait on.
    Task idle{[&] { return platform_.WaitEvent(event_, kInfiniteWait).status; }};
    // idle runs on platform_ directly, so its own wait keeps the real clock and ends only when
    // event_ is set at the end of the case.
    ThreadHandle waited = nullptr;
    ASSERT_EQ(platform_.CreateThread(&Task::Run, &idle, &waited), 0u);

    const MonotonicTime start = faulty_.Now();
    std::atomic<bool> returned{false};
    bool timed_out = false;
    MonotonicTime ended{};
    Task waiter{[&] {
      timed_out = c.wait(faulty_, event_, other_, waited, kTimeoutMs);
      ended = faulty_.Now();
      returned = true;
      return 0u;
    }};
    ThreadHandle t = nullptr;
    const MonotonicTime real_start = platform_.Now();
    // waiter is created through the double, so its timed wait parks on the virtual clock.
    ASSERT_EQ(faulty_.CreateThread(&Task::Run, &waiter, &t), 0u);
    // Settle returns once the waiter is parked, so the clock is not moved while the waiter is
    // still on its way into the wait.
    ASSERT_TRUE(faulty_.Settle());
    EXPECT_EQ(faulty_.Parked(), 1u);
    // At 1249 ms of virtual time the deadline is still 1 ms away.
    ASSERT_TRUE(faulty_.Advance(kTimeoutMs - 1));
    EXPECT_FALSE(returned.load()) << "ended a millisecond early";
    EXPECT_EQ(faulty_.Parked(), 1u);
    ASSERT_TRUE(faulty_.Advance(1));
    // CloseThread returns after the waiter has ended, so returned, timed_out and ended are read
    // after the waiter wrote them.
    faulty_.CloseThread(t);
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(timed_out);
    // Advance stops the clock exactly at 1250, so the waiter saw no more than its deadline.
    EXPECT_EQ(ended - start, milliseconds(kTimeoutMs));
    EXPECT_LT(platform_.Now() - real_start, milliseconds(kTimeoutMs)) << "real time was spent";

    // event_ is set to end idle and then reset, so the next case starts with it unset.
    ASSERT_EQ(platform_.SetEvent(event_), 0u);
    platform_.CloseThread(waited);
    ASSERT_EQ(platform_.ResetEvent(event_), 0u);
  }
}

// A signal ends a virtual wait at once, with the clock where it was, and the thread's next
// wait counts from the clock's reading then.
TEST_F(VirtualTimeTest, Virtual_SignalEndsTheWaitAndTheNextCountsFromThen) {
  EventHandle wake = nullptr;
  ASSERT_EQ(platform_.CreateEvent(false, false, &wake), 0u);
  std::uint32_t first = kWaitFailed;
  std::uint32_t second = kWaitFailed;
  MonotonicTime first_at{};
  MonotonicTime second_at{};
  Task waiter{[&] {
    first = faulty_.WaitEvent(wake, 1000).status;
    first_at = faulty_.Now();
    second = faulty_.WaitEvent(wake, 250).status;
    second_at = faulty_.Now();
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &waiter, &t), 0u);
  // The first wait stays parked at 600, 400 ms short of its 1000 ms deadline.
  ASSERT_TRUE(faulty_.Advance(600));
  // The signal comes through the double, which ends the wait at once without moving the clock.
  ASSERT_EQ(faulty_.SetEvent(wake), 0u);
  ASSERT_TRUE(faulty_.Settle());  // parked again, in the second wait
  EXPECT_EQ(first, kWaitSignalled);
  EXPECT_EQ(first_at, milliseconds(600));
  // The second wait started at 600, so its deadline is 850; at 849 it is still parked.
  ASSERT_TRUE(faulty_.Advance(249));
  EXPECT_EQ(faulty_.Parked(), 1u) << "the second wait ended early";
  ASSERT_TRUE(faulty_.Advance(1));
  faulty_.CloseThread(t);
  EXPECT_EQ(second, kWaitTimeout);
  EXPECT_EQ(second_at, milliseconds(850));
  platform_.CloseEvent(wake);
}

// Advance lets the threads see every deadline on the way: a loop that sleeps 10 ms runs
// once per 10 ms of the clock.
TEST_F(VirtualTimeTest, Virtual_AdvanceRunsEveryRoundOfAPollingLoop) {
  std::atomic<int> rounds{0};
  Task poller{[&] {
    // A zero time-out WaitEvent returns kWaitTimeout at once while event_ is unset, so each
    // round's only pause is the 10 ms sleep.
    while (faulty_.WaitEvent(event_, 0).status == kWaitTimeout) {
      if (faulty_.Sleep(10) != 0) return 1u;
      ++rounds;
    }
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &poller, &t), 0u);
  // Advance stops at every 10 ms deadline up to 300 and wakes the poller each time, giving 30
  // rounds.
  ASSERT_TRUE(faulty_.Advance(300));
  EXPECT_EQ(rounds.load(), 30);
  // At 305 the next deadline, 310, is not reached, so no round runs.
  ASSERT_TRUE(faulty_.Advance(5));
  EXPECT_EQ(rounds.load(), 30);
  ASSERT_EQ(faulty_.SetEvent(event_), 0u);
  // At 310 the sleep ends and the 31st round is counted; the next poll sees event_ set and the
  // loop returns 0.
  ASSERT_TRUE(faulty_.Advance(5));
  std::uint32_t code = kStillActive;
  // This wait runs on the test thread, so it uses the real clock.
  EXPECT_EQ(faulty_.WaitThread(t, 10'000).status, kWaitSignalled);
  EXPECT_EQ(faulty_.GetThreadExitCode(t, &code), 0u);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(rounds.load(), 31);
  faulty_.CloseThread(t);
}

// A wait without time-out is parked but never due; the test's own waits, made on a thread
// the double did not create, keep the real clock so they cannot hang.
TEST_F(VirtualTimeTest, Virtual_EndlessWaitsParkAndTheTestsOwnWaitsKeepTheRealClock) {
  std::uint32_t status = kWaitFailed;
  Task waiter{[&] {
    status = faulty_.WaitEvent(event_, kInfiniteWait).status;
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &waiter, &t), 0u);
  // An endless wait has no deadline, so even 100000 ms of virtual time leaves it parked.
  ASSERT_TRUE(faulty_.Advance(100'000));
  EXPECT_EQ(faulty_.Parked(), 1u);

  const MonotonicTime real_start = platform_.Now();
  // The test thread was not created by the double, so this wait spends 30 real ms and leaves the
  // virtual clock at 100000.
  EXPECT_EQ(faulty_.WaitEvent(other_, 30).status, kWaitTimeout);
  EXPECT_GE(platform_.Now() - real_start, milliseconds(30));
  EXPECT_EQ(faulty_.Now(), milliseconds(100'000));

  ASSERT_EQ(faulty_.SetEvent(event_), 0u);
  faulty_.CloseThread(t);
  EXPECT_EQ(status, kWaitSignalled);
}

// A thread blocked where the double cannot see it is not parked: Settle says so instead of
// letting a test move the clock under a thread that is still busy.
TEST_F(VirtualTimeTest, Virtual_SettleGivesUpOnAThreadThatDoesNotPark) {
  // busy blocks on platform_ directly, where the double cannot see it, so it never counts as
  // parked.
  Task busy{[&] { return platform_.WaitEvent(event_, kInfiniteWait).status; }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &busy, &t), 0u);
  // Both Settle and Advance give up after 50 ms and return false, and the clock stays at zero.
  EXPECT_FALSE(faulty_.Settle(milliseconds(50)));
  EXPECT_FALSE(faulty_.Advance(10, milliseconds(50)));
  EXPECT_EQ(faulty_.Now(), MonotonicTime{}) << "the clock moved under a busy thread";
  ASSERT_EQ(platform_.SetEvent(event_), 0u);
  faulty_.CloseThread(t);
  // Once the thread has ended, Settle has nothing left to wait for.
  EXPECT_TRUE(faulty_.Settle());
}

// Terminating a thread parked in a long virtual sleep releases it at once with the cancel
// error, as the wrapped platform releases its own waits.
TEST_F(VirtualTimeTest, Virtual_TerminateReleasesAParkedThread) {
  OsError slept = 0;
  Task sleeper{[&] {
    slept = faulty_.Sleep(60'000);
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &sleeper, &t), 0u);
  ASSERT_TRUE(faulty_.Settle());
  // The 60000 ms deadline is never reached; TerminateThread alone releases the parked sleep.
  ASSERT_EQ(faulty_.TerminateThread(t, 4000000000u), 0u);
  EXPECT_EQ(faulty_.WaitThread(t, 10'000).status, kWaitSignalled);
  faulty_.CloseThread(t);
  // The released Sleep returns an error, and the clock never moved.
  EXPECT_NE(slept, 0u);
  EXPECT_EQ(faulty_.Now(), MonotonicTime{});
}

// A wait on a thread ends when that thread does, and ending counts as settling.
TEST_F(VirtualTimeTest, Virtual_WaitOnAThreadEndsWithIt) {
  // quick's exit code is its wait status, so a time-out ends it with kWaitTimeout.
  Task quick{[&] { return faulty_.WaitEvent(event_, 500).status; }};
  ThreadHandle first = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &quick, &first), 0u);
  std::uint32_t joined = kWaitFailed;
  Task joiner{[&] {
    joined = faulty_.WaitThread(first, 5000).status;
    return 0u;
  }};
  ThreadHandle second = nullptr;
  // joiner waits for first through the double, so it parks too, with a 5000 ms deadline.
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &joiner, &second), 0u);
  ASSERT_TRUE(faulty_.Settle());
  EXPECT_EQ(faulty_.Parked(), 2u);
  ASSERT_TRUE(faulty_.Advance(500));  // the first times out and ends; the second sees it
  faulty_.CloseThread(second);
  // The join ends when first ends at 500, long before the joiner's own 5000 ms deadline.
  EXPECT_EQ(joined, kWaitSignalled);
  std::uint32_t code = 0;
  EXPECT_EQ(faulty_.GetThreadExitCode(first, &code), 0u);
  EXPECT_EQ(code, kWaitTimeout);
  faulty_.CloseThread(first);
  // The clock stops at 500; the joiner's later deadline does not move it on.
  EXPECT_EQ(faulty_.Now(), milliseconds(500));
}

// A WaitAny as wide as the platform takes has no room for the double's event: it keeps the
// wrapped clock rather than failing or ending at once.
TEST_F(VirtualTimeTest, Virtual_WidestWaitAnyKeepsTheWrappedClock) {
  // Every slot is filled, all with event_, which stays unset, so the wait can only time out.
  std::array<WaitTarget, kMaxWaitTargets> targets{};
  targets.fill(WaitTarget{event_, nullptr});
  std::uint32_t status = kWaitFailed;
  MonotonicTime took{};
  Task waiter{[&] {
    const MonotonicTime start = platform_.Now();
    // No slot is left for the double's own event, so this wait runs on the wrapped platform's real
    // clock even on a thread the double created.
    status = faulty_.WaitAny(targets, 30).status;
    took = platform_.Now() - start;
    return 0u;
  }};
  ThreadHandle t = nullptr;
  ASSERT_EQ(faulty_.CreateThread(&Task::Run, &waiter, &t), 0u);
  faulty_.CloseThread(t);
  EXPECT_EQ(status, kWaitTimeout);
  // At least 30 real ms pass, while the virtual clock stays at zero.
  EXPECT_GE(took, milliseconds(30));
  EXPECT_EQ(faulty_.Now(), MonotonicTime{});
}

}  // namespace
}  // namespace zrccc
