// The platform contract tests' view of Linux: errno values, a pseudo-terminal as the line.
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tests/platform/test_system.h"
#include "tests/support/leak_check.h"
#include "tools/pty/pty_pair.h"

namespace zrccc::testing {

// The errno values the contract tests expect, in the field order of ContractErrors; the Windows
// file puts its counterparts in the same places.
const ContractErrors kErrors = {EINVAL, ECANCELED, EBUSY, ENOENT, ETIMEDOUT, EIO};
const std::uint32_t kIdleReadWaitMsOfPlatform = kIdleReadWaitMs;

ThreadUsage CurrentThreadUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  ThreadUsage u;
  // User and system time are summed into microseconds: 1 s 200000 us of user time plus 0 s 50000
  // us of system time gives 1250000.
  u.cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
             usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  // Only voluntary context switches are counted.
  u.switches = usage.ru_nvcsw;
  return u;
}

namespace {

class PtyLine final : public TestLine {
 public:
  // An empty text means the pseudo-terminal pair opened; otherwise it is the system's text for the
  // pair's error.
  std::string problem() const override { return pty_.ok() ? "" : std::strerror(pty_.error()); }
  const std::string& port_name() const override { return pty_.slave_path(); }
  bool MakeCooked() override {
    // O_NOCTTY keeps the slave from becoming the test process's controlling terminal. The terminal
    // settings belong to the device, so they outlast this descriptor's close.
    int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios cooked{};
    bool ok = ::tcgetattr(fd, &cooked) == 0;
    cooked.c_iflag |= ICRNL | IXON | ISTRIP;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    // The settings are written only if reading them succeeded.
    ok = ok && ::tcsetattr(fd, TCSANOW, &cooked) == 0;
    ::close(fd);
    return ok;
  }
  bool WriteOther(const void* data, std::size_t length, int timeout_ms) override {
    return pty_.WriteMaster(data, length, timeout_ms);
  }
  long ReadOther(void* buffer, std::size_t capacity, int timeout_ms) override {
    return pty_.ReadMaster(buffer, capacity, timeout_ms);
  }
  std::size_t ReadOtherExactly(void* buffer, std::size_t length, int timeout_ms) override {
    return pty_.ReadMasterExactly(buffer, length, timeout_ms);
  }
  // Closing the master end is what makes the line hang up for whoever holds the slave.
  void HangUp() override { pty_.CloseMaster(); }

 private:
  tools::PtyPair pty_;
};

}  // namespace

std::unique_ptr<TestLine> MakeTestLine() {
  return std::make_unique<PtyLine>();
}

struct ResourceMark::Counts {
  ResourceCounts counts;
};

ResourceMark::ResourceMark() : counts_(std::make_unique<Counts>()) {}
ResourceMark::~ResourceMark() = default;
void ResourceMark::Take() {
  counts_->counts.Take();
}
void ResourceMark::ExpectUnchanged(std::size_t closed_by_test) const {
  counts_->counts.ExpectUnchanged(closed_by_test);
}

}  // namespace zrccc::testing
