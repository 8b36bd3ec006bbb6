// The exported class as a host program uses it, over a pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "comms_core/comms_core.h"
#include "contracts/thread_args.h"
#include "queue/msg_queue.h"
#include "tests/support/pty_line_fixture.h"
#include "zrccc/zrccc.h"

// Nothrow allocations of one chosen size, after a chosen number of them, fail while armed, so the
// library's allocation failures can be provoked. Only the nothrow forms are replaced; they take
// their memory from the ordinary operator new so that every delete stays matched.
namespace {
std::atomic<std::size_t> g_fail_nothrow_size{0};
std::atomic<int> g_nothrow_skips{0};

void* NothrowNew(std::size_t size) noexcept {
  if (size == g_fail_nothrow_size.load() && g_nothrow_skips.fetch_sub(1) <= 0) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NothrowNew(size);
}

namespace zrccc {
namespace {

class FailAllocationsOfSize {
 public:
  explicit FailAllocationsOfSize(std::size_t size, int skip = 0) {
    g_nothrow_skips = skip;
    g_fail_nothrow_size = size;
  }
  ~FailAllocationsOfSize() { g_fail_nothrow_size = 0; }
};

class ApiTest : public testing::PtyLineTest {
 protected:
  void CloseEverything() override { link_.ZRCCC_Close(); }

  std::uint32_t Open() { return link_.ZRCCC_Open(nullptr, 115200, 12, 12, &own_, &filter_); }

  ZURIvaDozidevidOvero link_{device().c_str()};
  unsigned char own_ = 0x55;
  unsigned char filter_ = 0x55;
};

// Every method but Open and GetReturnCode, with the code it returns on a closed link.
std::vector<std::function<std::uint32_t(ZURIvaDozidevidOvero&)>> ClosedOnlyCalls() {
  static zrccc_host_comms_object msg{};
  static unsigned char filter = 0;
  return {
      [](ZURIvaDozidevidOvero& l) { return l.ZRCCC_Close(); },
      [](ZURIvaDozidevidOvero& l) { return l.ZRCCC_SetRXFilter(1); },
      [](ZURIvaDozidevidOvero& l) { return l.ZRCCC_GetRXFilter(&filter); },
      [](ZURIvaDozidevidOvero& l) { return l.ZRCCC_WriteMsgQueue(&msg, sizeof msg, 0); },
      [](ZURIvaDozidevidOvero& l) { return l.ZRCCC_ReadMsgQueue(&msg, 0); },
      [](ZURIvaDozidevidOvero& l) { return l.ZRCCC_FlushMsgQueue(0xFF); },
      [](ZURIvaDozidevidOvero& l) { return l.ZRCCC_CleanCOMMs(); },
  };
}

TEST_F(ApiTest, LifecycleCodes) {
  for (auto& call : ClosedOnlyCalls()) EXPECT_EQ(call(link_), 500'000u);
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(own_, 0);
  EXPECT_EQ(filter_, 0xFF);
  EXPECT_EQ(Open(), 400'000u);
  EXPECT_EQ(link_.ZRCCC_SetRXFilter(0x02), 0u);
  unsigned char filter = 0;
  EXPECT_EQ(link_.ZRCCC_GetRXFilter(&filter), 0u);
  EXPECT_EQ(filter, 0x02);
  zrccc_host_comms_object msg{};
  EXPECT_EQ(link_.ZRCCC_ReadMsgQueue(&msg, 50), 258u);
  EXPECT_EQ(link_.ZRCCC_WriteMsgQueue(&msg, 50, 0), 8u);
  EXPECT_EQ(link_.ZRCCC_FlushMsgQueue(0x20), 0u);
  EXPECT_EQ(link_.ZRCCC_CleanCOMMs(), 0u);
  EXPECT_EQ(link_.ZRCCC_Close(), 0u);
  for (auto& call : ClosedOnlyCalls()) EXPECT_EQ(call(link_), 500'000u);
  ASSERT_EQ(Open(), 0u);
}

// The object keeps the device it was given; an Open that finds the device missing fails with
// the OS error and holds nothing, so a later Open succeeds once the device is there.
TEST_F(ApiTest, MissingDeviceThenRealDevice) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zrccc-api-device-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  ZURIvaDozidevidOvero link(path.c_str());
  EXPECT_EQ(link.ZRCCC_Open(nullptr, 115200, 12, 12, &own_, &filter_), 200'002u);
  EXPECT_EQ(own_, 0x55) << "a failed port open writes no out bytes";
  std::filesystem::create_symlink(device(), path);
  EXPECT_EQ(link.ZRCCC_Open(nullptr, 115200, 12, 12, &own_, &filter_), 0u);
  EXPECT_EQ(link.ZRCCC_Close(), 0u);
  std::filesystem::remove(path);
}

// Sets ZRCCC_COM1 for one scope and puts back what it was.
class ScopedCom1 {
 public:
  ScopedCom1() {
    const char* old = std::getenv(kName);
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  ~ScopedCom1() {
    if (had_) {
      ::setenv(kName, old_.c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ScopedCom1(const ScopedCom1&) = delete;
  ScopedCom1& operator=(const ScopedCom1&) = delete;
  void Set(const std::string& value) { ASSERT_EQ(::setenv(kName, value.c_str(), 1), 0); }

 private:
  static constexpr const char* kName = "ZRCCC_COM1";
  bool had_ = false;
  std::string old_;
};

// The library's only reading of the environment: the default constructor, and the device
// constructor given null, take ZRCCC_COM1 as it is when the object is made; a device given by
// name wins over the variable.
TEST_F(ApiTest, DefaultConstructorReadsZrcccCom1WhenMade) {
  enum class Made { kDefault, kNull, kNamedPty };
  struct Case {
    const char* name;
    Made made;
    bool variable_is_pty;  // ZRCCC_COM1 at construction: the pty, else a missing device
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"DefaultTakesTheVariable", Made::kDefault, true, 0},
      {"DefaultTakesAMissingDevice", Made::kDefault, false, 200'002},
      {"NullTakesTheVariable", Made::kNull, true, 0},
      {"NullTakesAMissingDevice", Made::kNull, false, 200'002},
      {"NamedDeviceWinsOverTheVariable", Made::kNamedPty, false, 0},
  };
  const std::string missing = "/nonexistent/zrccc-device";
  ScopedCom1 com1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com1.Set(c.variable_is_pty ? device() : missing);
    std::unique_ptr<ZURIvaDozidevidOvero> link;
    switch (c.made) {
      case Made::kDefault:
        link = std::make_unique<ZURIvaDozidevidOvero>();
        break;
      case Made::kNull:
        link = std::make_unique<ZURIvaDozidevidOvero>(nullptr);
        break;
      case Made::kNamedPty:
        link = std::make_unique<ZURIvaDozidevidOvero>(device().c_str());
        break;
    }
    // Read once: what the variable says after construction no longer matters.
    com1.Set(c.variable_is_pty ? missing : device());
    EXPECT_EQ(link->ZRCCC_Open(nullptr, 115200, 12, 12, &own_, &filter_), c.expected);
    link.reset();
  }
}

TEST_F(ApiTest, UnsupportedBaudRateFailsWithTheOsError) {
  EXPECT_EQ(link_.ZRCCC_Open(nullptr, 12345, 12, 12, &own_, &filter_), 200'022u);
  EXPECT_EQ(
      link_.ZRCCC_Open(nullptr, std::numeric_limits<unsigned long>::max(), 12, 12, &own_, &filter_),
      200'022u);
  // Where unsigned long is wider than 32 bits, a rate beyond them is not cut down to one that
  // fits (2^32 would become 0).
  if constexpr (std::numeric_limits<unsigned long>::digits > 32) {
    EXPECT_EQ(link_.ZRCCC_Open(nullptr, static_cast<unsigned long>(0x1'0000'0000ull), 12, 12, &own_,
                               &filter_),
              200'022u);
  }
  EXPECT_EQ(link_.ZRCCC_Open(nullptr, 9600, 12, 12, &own_, &filter_), 0u);
}

TEST_F(ApiTest, GetReturnCodeWorksInEveryState) {
  zrccc_return_code_object out{};
  EXPECT_EQ(link_.ZRCCC_GetReturnCode(1, 400'000, &out), 0u);
  EXPECT_STREQ(out.error_text, "Comms layer already open");
  EXPECT_STREQ(out.thread_text, "API ERROR: No Thread ID data");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(link_.ZRCCC_GetReturnCode(0, 2'201'000'128u, &out), 0u);
  EXPECT_EQ(out.thread_id, 2);
  EXPECT_EQ(out.error_id, 10);
  EXPECT_EQ(link_.ZRCCC_GetReturnCode(0, 0, nullptr), 0u);
}

TEST_F(ApiTest, ObjectWithoutACoreAnswersWithDefinedCodes) {
  auto make = [this] {
    FailAllocationsOfSize fail(sizeof(CommsCore));
    return std::make_unique<ZURIvaDozidevidOvero>(device().c_str());
  };
  std::unique_ptr<ZURIvaDozidevidOvero> link = make();
  EXPECT_EQ(link->ZRCCC_Open(nullptr, 115200, 12, 12, &own_, &filter_), 300'000u);
  for (auto& call : ClosedOnlyCalls()) EXPECT_EQ(call(*link), 500'000u);
  zrccc_return_code_object out{};
  EXPECT_EQ(link->ZRCCC_GetReturnCode(0, 601'300'003, &out), 0u);
  EXPECT_STREQ(out.detail_text, "Connection Aborted: Too many re-transmit requests");
}

struct AllocationFailure {
  const char* name;
  std::size_t size;
  int skip;  // allocations of that size that still succeed
  std::uint32_t expected;
};

class OpenAllocationTest : public ApiTest,
                           public ::testing::WithParamInterface<AllocationFailure> {};

TEST_P(OpenAllocationTest, FailsWithItsCodeAndHoldsNothing) {
  {
    FailAllocationsOfSize fail(GetParam().size, GetParam().skip);
    EXPECT_EQ(Open(), GetParam().expected);
  }
  EXPECT_EQ(Open(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenAllocationTest,
    ::testing::Values(AllocationFailure{"ThreadArgs", sizeof(ThreadArgs), 0, 300'000},
                      AllocationFailure{"WatchdogArgs", sizeof(WatchdogArgs), 0, 300'000},
                      AllocationFailure{"FourthQueue", sizeof(MsgQueue), 3, 600'008}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zrccc
