/*
 * Creates a pseudo-terminal pair. It opens the master without blocking, grants and unlocks it, and
 * opens the slave to put the line into raw mode. The first step that fails stores errno in error_
 * and ends the constructor, leaving later steps undone. Reads and writes on the master use
 * non-blocking calls and wait in poll, all bounded by one deadline per call.
 */
#include "tools/pty/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zrccc::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up so a wait never ends early; a deadline already passed gives 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PtyPair::PtyPair() {
  // O_NONBLOCK keeps read and write from blocking; every wait goes through poll with a time limit.
  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_fd_ < 0) {
    error_ = errno;
    return;
  }
  char name[128];
  if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0 ||
      ::ptsname_r(master_fd_, name, sizeof name) != 0) {
    error_ = errno;
    return;
  }
  slave_path_ = name;
  // The slave descriptor stays open until CloseSlave or the destructor.
  slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_fd_ < 0) {
    error_ = errno;
    return;
  }
  // Raw on the line itself, so bytes pass unchanged whoever opens the slave next.
  termios tio{};
  if (::tcgetattr(slave_fd_, &tio) != 0) {
    error_ = errno;
    return;
  }
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave_fd_, TCSANOW, &tio) != 0) error_ = errno;
}

PtyPair::~PtyPair() {
  // The slave is closed first, then the master.
  CloseSlave();
  CloseMaster();
}

void PtyPair::CloseMaster() {
  if (master_fd_ >= 0) ::close(master_fd_);
  // Setting -1 makes repeat calls do nothing, and lets callers test whether the master is closed.
  master_fd_ = -1;
}

void PtyPair::CloseSlave() {
  if (slave_fd_ >= 0) ::close(slave_fd_);
  slave_fd_ = -1;
}

bool PtyPair::WriteMaster(const void* data, std::size_t length, int timeout_ms) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(master_fd_, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // EAGAIN, EINTR or a zero-byte write means wait and retry; any other error fails at once.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    int left = MsLeft(deadline);
    // At the deadline the call fails, even if some bytes have already gone out.
    if (left == 0) return false;
    pollfd pfd{master_fd_, POLLOUT, 0};
    // A poll time-out is not an error here; the loop retries the write, then finds no time left.
    if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return false;
  }
  return true;
}

long PtyPair::ReadMaster(void* buffer, std::size_t capacity, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ssize_t n = ::read(master_fd_, buffer, capacity);
    // A read that returns 0 bytes is passed through as 0, the same value a time-out gives.
    if (n >= 0) return static_cast<long>(n);
    if (errno != EAGAIN && errno != EINTR) return -1;
    int left = MsLeft(deadline);
    // A time-out returns 0; only real errors give -1.
    if (left == 0) return 0;
    pollfd pfd{master_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return -1;
  }
}

std::size_t PtyPair::ReadMasterExactly(void* buffer, std::size_t length, int timeout_ms) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t done = 0;
  while (done < length) {
    long n = ReadMaster(bytes + done, length - done, MsLeft(deadline));
    // Stops at a time-out or an error and returns the bytes read so far, which may be fewer than
    // length.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace zrccc::tools
