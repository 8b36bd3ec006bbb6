// The platform contract tests' view of Windows: GetLastError values, and a line made of two
// COM ports joined like a null-modem cable, named by ZRCCC_TEST_PORT (the port under test)
// and ZRCCC_TEST_PEER (its other end). Under wine, scripts/wine-run.sh provides them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// The methods of the platform interface, not the macros of <windows.h>.
#undef CreateEvent
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/platform/test_system.h"

namespace zrccc::testing {

const ContractErrors kErrors = {ERROR_INVALID_PARAMETER, ERROR_OPERATION_ABORTED,
                                ERROR_ACCESS_DENIED,     ERROR_FILE_NOT_FOUND,
                                ERROR_TIMEOUT,           ERROR_BROKEN_PIPE};
const std::uint32_t kIdleReadWaitMsOfPlatform = kWin32IdleReadWaitMs;

ThreadUsage CurrentThreadUsage() {
  FILETIME created{}, exited{}, kernel{}, user{};
  ThreadUsage u;
  if (::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) {
    auto ticks = [](const FILETIME& f) {
      return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                                       f.dwLowDateTime);
    };
    u.cpu_us = (ticks(kernel) + ticks(user)) / 10;  // 100 ns units
  }
  return u;
}

void SetEnvironment(const char* name, const char* value) {
  ::SetEnvironmentVariableA(name, value);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string Environment(const char* name) {
  char value[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value) : std::string();
}

HANDLE OpenPort(const std::string& name) {
  return ::CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

class ComLine final : public TestLine {
 public:
  ComLine() : port_(Environment("ZRCCC_TEST_PORT")), peer_name_(Environment("ZRCCC_TEST_PEER")) {
    if (port_.empty() || peer_name_.empty()) {
      problem_ = "no line: ZRCCC_TEST_PORT and ZRCCC_TEST_PEER name none";
      return;
    }
    peer_ = OpenPort(peer_name_);
    if (peer_ == INVALID_HANDLE_VALUE) {
      problem_ = "cannot open " + peer_name_ + ": error " + std::to_string(::GetLastError());
      return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(peer_, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutX = dcb.fInX = dcb.fNull = dcb.fParity = dcb.fErrorChar = 0;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fAbortOnError = 0;
    if (!::SetCommState(peer_, &dcb)) {
      problem_ = "cannot set up " + peer_name_ + ": error " + std::to_string(::GetLastError());
    }
  }
  ~ComLine() override { HangUp(); }

  std::string problem() const override { return problem_; }
  const std::string& port_name() const override { return port_; }

  bool MakeCooked() override {
    HANDLE h = OpenPort(port_);
    if (h == INVALID_HANDLE_VALUE) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = ::GetCommState(h, &dcb) != 0;
    dcb.fOutX = dcb.fInX = 1;  // XON and XOFF would be taken out of the data
    dcb.fNull = 1;             // and NUL bytes dropped
    ok = ok && ::SetCommState(h, &dcb) != 0;
    ::CloseHandle(h);
    return ok;
  }

  bool WriteOther(const void* data, std::size_t length, int timeout_ms) override {
    COMMTIMEOUTS t{};
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(timeout_ms);
    ::SetCommTimeouts(peer_, &t);
    DWORD n = 0;
    return ::WriteFile(peer_, data, static_cast<DWORD>(length), &n, nullptr) && n == length;
  }

  long ReadOther(void* buffer, std::size_t capacity, int timeout_ms) override {
    if (capacity == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    COMMTIMEOUTS first{};
    first.ReadTotalTimeoutConstant = static_cast<DWORD>(timeout_ms);
    DWORD n = 0;
    if (!::SetCommTimeouts(peer_, &first) || !::ReadFile(peer_, out, 1, &n, nullptr)) return -1;
    if (n == 0) return 0;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(peer_, &errors, &status)) return 1;
    const DWORD more = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(capacity - 1));
    DWORD m = 0;
    if (more > 0 && !::ReadFile(peer_, out + 1, more, &m, nullptr)) return -1;
    return static_cast<long>(1 + m);
  }

  std::size_t ReadOtherExactly(void* buffer, std::size_t length, int timeout_ms) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < length && Clock::now() < deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const long n = ReadOther(out + done, length - done, static_cast<int>(left.count()));
      if (n < 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  void HangUp() override {
    if (peer_ != INVALID_HANDLE_VALUE) ::CloseHandle(peer_);
    peer_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::string port_;
  std::string peer_name_;
  std::string problem_;
  HANDLE peer_ = INVALID_HANDLE_VALUE;
};

DWORD HandleCount() {
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
}

std::size_t ThreadCount() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snapshot);
  return n;
}

}  // namespace

std::unique_ptr<TestLine> MakeTestLine() {
  return std::make_unique<ComLine>();
}

struct ResourceMark::Counts {
  DWORD handles = 0;
  std::size_t threads = 0;
};

ResourceMark::ResourceMark() : counts_(std::make_unique<Counts>()) {}
ResourceMark::~ResourceMark() = default;

void ResourceMark::Take() {
  counts_->handles = HandleCount();
  counts_->threads = ThreadCount();
}

void ResourceMark::ExpectUnchanged() const {
  // A joined thread leaves the process's list a moment after the join has returned.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((ThreadCount() != counts_->threads || HandleCount() != counts_->handles) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(HandleCount(), counts_->handles) << "a handle was left open";
  EXPECT_EQ(ThreadCount(), counts_->threads) << "a thread was left running";
}

}  // namespace zrccc::testing
