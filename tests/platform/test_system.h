#pragma once
// What the platform contract tests need from the system they run on, so that one set of
// tests describes the contract for every implementation: the default platform, its error
// numbers for the contract's failures, a serial line whose other end the test drives, the
// processor time a thread used, and a check that a test left no handle or thread behind.
// test_system_linux.cpp and test_system_win32.cpp implement it.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/default_platform.h"

namespace zrccc::testing {

/// The platform's error numbers for the failures the contract names.
struct ContractErrors {
  OsError invalid;    // a null handle or argument, a setting the device does not take
  OsError cancelled;  // a terminated thread's call
  OsError busy;       // a second open of a port in use
  OsError not_found;  // a port name that names no device
  OsError timed_out;  // a write whose total time-out ran out
  OsError hang_up;    // a read after the other end hung up
};
extern const ContractErrors kErrors;

/// How long the default platform's "return at once" read waits for a first byte when no wake
/// event is given.
extern const std::uint32_t kIdleReadWaitMsOfPlatform;

/// What the calling thread has used so far: processor time, and voluntary context switches
/// where the system counts them per thread (-1 elsewhere).
struct ThreadUsage {
  std::int64_t cpu_us = 0;
  long switches = -1;
};
ThreadUsage CurrentThreadUsage();

/// A serial line: `port_name()` is what OpenSerial takes; the test plays the other end.
class TestLine {
 public:
  virtual ~TestLine() = default;
  /// Empty when the line is usable, else why not.
  virtual std::string problem() const = 0;
  virtual const std::string& port_name() const = 0;
  /// Sets the line to the system's "cooked" defaults (software flow control, stripped or
  /// translated bytes), which only the platform's own settings may undo.
  virtual bool MakeCooked() = 0;
  /// Writes all bytes from the other end; false on an error or when they do not fit in time.
  virtual bool WriteOther(const void* data, std::size_t length, int timeout_ms = 1000) = 0;
  /// Reads what the other end received, waiting up to `timeout_ms` for the first byte;
  /// returns the count, 0 when nothing came, -1 on an error.
  virtual long ReadOther(void* buffer, std::size_t capacity, int timeout_ms) = 0;
  /// Reads until `length` bytes came or `timeout_ms` passed; returns the count.
  virtual std::size_t ReadOtherExactly(void* buffer, std::size_t length, int timeout_ms) = 0;
  /// Hangs up the other end: the port's reads then fail.
  virtual void HangUp() = 0;
};
std::unique_ptr<TestLine> MakeTestLine();

/// Counts the process's handles (descriptors) and threads when a test starts and requires
/// the same counts at its end.
class ResourceMark {
 public:
  ResourceMark();
  ~ResourceMark();
  void Take();
  /// `closed_by_test` counts handles that were open at Take and that the test closed on
  /// purpose.
  void ExpectUnchanged(std::size_t closed_by_test = 0) const;

 private:
  struct Counts;
  std::unique_ptr<Counts> counts_;
};

}  // namespace zrccc::testing
