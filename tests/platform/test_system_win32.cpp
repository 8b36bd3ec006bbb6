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
#include <vector>

#include "tests/platform/test_system.h"
#include "tests/support/wait_for.h"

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
      return;
    }
    WarmUp();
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

  // The system keeps handles of its own from a process's first use of a port on (wine
  // does: its named-object directory, its asynchronous I/O); one round of what tests do
  // makes them before a test counts the handles.
  void WarmUp() {
    Win32Platform platform;
    PortHandle port = nullptr;
    if (platform.OpenSerial(port_.c_str(), &port) != 0) return;
    SerialSettings settings;
    if (platform.GetSerialSettings(port, &settings) == 0) {
      settings.baud_rate = 115200;
      (void)platform.SetSerialSettings(port, settings);
    }
    (void)platform.SetSerialTimeouts(port, SerialTimeouts{0xFFFFFFFFu, 0, 0, 0, 0});
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    (void)platform.ReadSerial(port, &byte, 1, &got, nullptr);
    (void)platform.CloseSerial(port);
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

// One entry of the system's handle table (SystemHandleInformation), as ntdll lays it out.
struct HandleEntry {
  USHORT process_id;  // the low 16 bits of the owner's id
  USHORT creator_back_trace_index;
  UCHAR object_type;
  UCHAR attributes;
  USHORT handle;
  PVOID object;
  ULONG granted_access;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};

/// The process's open handles, from the system's handle table: GetProcessHandleCount
/// answers 0 under wine.
std::size_t HandleCount() {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<unsigned char> buffer(1 << 16);
  ULONG length = 0;
  LONG status;
  while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                         &length)) == kInfoLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return 0;
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const USHORT self = static_cast<USHORT>(::GetCurrentProcessId() & 0xFFFFu);
  std::size_t n = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == self) ++n;
  }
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
  std::size_t handles = 0;
  std::size_t threads = 0;
};

ResourceMark::ResourceMark() : counts_(std::make_unique<Counts>()) {}
ResourceMark::~ResourceMark() = default;

void ResourceMark::Take() {
  // GoogleTest starts a thread of its own to watch each thread that first uses one of its
  // thread-local values (a scoped trace does); it is started here, to be counted before and
  // after alike.
  { SCOPED_TRACE("resource count"); }
  // The threads library keeps a handle to each thread that first uses thread-local storage,
  // which the platform does; the test's own thread has it from here on.
  (void)Win32Platform().CurrentThread();
  std::this_thread::yield();
  counts_->handles = HandleCount();
  counts_->threads = ThreadCount();
}

void ResourceMark::ExpectUnchanged(std::size_t closed_by_test) const {
  // A joined thread leaves the process's list a moment after the join has returned.
  WaitFor(
      [&] {
        return ThreadCount() == counts_->threads &&
               HandleCount() + closed_by_test == counts_->handles;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(HandleCount() + closed_by_test, counts_->handles) << "a handle was left open";
  EXPECT_EQ(ThreadCount(), counts_->threads) << "a thread was left running";
}

}  // namespace zrccc::testing
