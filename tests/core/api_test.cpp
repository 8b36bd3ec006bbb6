// The exported class as a host program uses it, over a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "core/comms_core.h"
#include "core/thread_args.h"
#include "queue/msg_queue.h"
#include "tests/core/fixture.h"
#include "zrccc/zrccc.h"

// Nothrow allocations of one chosen size, after a chosen number of them, fail while armed, so the
// library's allocation failures can be provoked. Only the nothrow forms are replaced; they take
// their memory from the ordinary operator new so that every delete stays matched.
namespace {
// The size whose nothrow allocations fail. 0 disarms the hook.
std::atomic<std::size_t> g_fail_nothrow_size{0};
// The number of matching allocations that still succeed before failures begin.
std::atomic<int> g_nothrow_skips{0};

void* NothrowNew(std::size_t size) noexcept {
  // The counter is decremented only when the size matches, because && short-circuits. fetch_sub
  // returns the old value, so with a skip of 3 the values 3, 2 and 1 pass and the fourth matching
  // allocation fails.
  if (size == g_fail_nothrow_size.load() && g_nothrow_skips.fetch_sub(1) <= 0) return nullptr;
  try {
    // The ordinary operator new throws on failure. The catch turns that into nullptr, as the
    // nothrow form requires.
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

// Failures are armed for the guard's lifetime. Skips are set before the size, so no allocation
// sees the new size with an old skip count.
class FailAllocationsOfSize {
 public:
  explicit FailAllocationsOfSize(std::size_t size, int skip = 0) {
    g_nothrow_skips = skip;
    g_fail_nothrow_size = size;
  }
  // Only the size is reset. That alone disarms the hook, and the next guard sets skips again.
  ~FailAllocationsOfSize() { g_fail_nothrow_size = 0; }
};

class ApiTest : public testing::LinkFixture {
 protected:
  void CloseEverything() override { link_.ZRCCC_Close(); }

  // The port name is null. own_ and filter_ start at 0x55, so a test can see whether Open wrote
  // them.
  std::uint32_t Open() { return link_.ZRCCC_Open(nullptr, 115200, 12, 12, &own_, &filter_); }

  ZURIvaDozidevidOvero link_;
  unsigned char own_ = 0x55;
  unsigned char filter_ = 0x55;
};

// Every method but Open and GetReturnCode, with the code it returns on a closed link.
std::vector<std::function<std::uint32_t(ZURIvaDozidevidOvero&)>> ClosedOnlyCalls() {
  // The lambdas capture nothing, so the message and filter they pass are static and outlive each
  // call.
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
  // 500'000 is error 5, "Comms layer is closed", and it is the result of every call here while the
  // link is closed.
  for (auto& call : ClosedOnlyCalls()) EXPECT_EQ(call(link_), 500'000u);
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(own_, 0);
  EXPECT_EQ(filter_, 0xFF);
  // A second Open returns 400'000, error 4, "Comms layer already open".
  EXPECT_EQ(Open(), 400'000u);
  EXPECT_EQ(link_.ZRCCC_SetRXFilter(0x02), 0u);
  unsigned char filter = 0;
  EXPECT_EQ(link_.ZRCCC_GetRXFilter(&filter), 0u);
  EXPECT_EQ(filter, 0x02);
  zrccc_host_comms_object msg{};
  // No message has been queued, so a read with a 50 wait returns 258 rather than 0.
  EXPECT_EQ(link_.ZRCCC_ReadMsgQueue(&msg, 50), 258u);
  EXPECT_EQ(link_.ZRCCC_WriteMsgQueue(&msg, 50, 0), 8u);
  EXPECT_EQ(link_.ZRCCC_FlushMsgQueue(0x20), 0u);
  EXPECT_EQ(link_.ZRCCC_CleanCOMMs(), 0u);
  EXPECT_EQ(link_.ZRCCC_Close(), 0u);
  // After Close, the link behaves exactly as it did before the first Open, and it can be opened
  // again.
  for (auto& call : ClosedOnlyCalls()) EXPECT_EQ(call(link_), 500'000u);
  ASSERT_EQ(Open(), 0u);
}

TEST_F(ApiTest, MissingDeviceThenRealDevice) {
  // ZRCCC_COM1 sets the device that Open uses when it is given no port name.
  setenv("ZRCCC_COM1", "/nonexistent/zrccc-device", 1);
  // 200'002 is error 2, the COMM port error, with the system's error number 2 as its detail.
  EXPECT_EQ(Open(), 200'002u);
  EXPECT_EQ(own_, 0x55) << "a failed port open writes no out bytes";
  setenv("ZRCCC_COM1", pty_.slave_path().c_str(), 1);
  EXPECT_EQ(Open(), 0u);
}

TEST_F(ApiTest, UnsupportedBaudRateFailsWithTheOsError) {
  // 200'022 is the COMM port error with detail 22. A rate beyond 32 bits gets the same code.
  EXPECT_EQ(link_.ZRCCC_Open(nullptr, 12345, 12, 12, &own_, &filter_), 200'022u);
  EXPECT_EQ(link_.ZRCCC_Open(nullptr, 0x1'0000'0000ul, 12, 12, &own_, &filter_), 200'022u);
  EXPECT_EQ(link_.ZRCCC_Open(nullptr, 9600, 12, 12, &own_, &filter_), 0u);
}

TEST_F(ApiTest, GetReturnCodeWorksInEveryState) {
  zrccc_return_code_object out{};
  // GetReturnCode answers before Open, so it does not depend on the link being open.
  EXPECT_EQ(link_.ZRCCC_GetReturnCode(1, 400'000, &out), 0u);
  EXPECT_STREQ(out.error_text, "Comms layer already open");
  EXPECT_STREQ(out.thread_text, "API ERROR: No Thread ID data");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(link_.ZRCCC_GetReturnCode(0, 2'201'000'128u, &out), 0u);
  EXPECT_EQ(out.thread_id, 2);
  EXPECT_EQ(out.error_id, 10);
  // A null output pointer is accepted and still returns 0.
  EXPECT_EQ(link_.ZRCCC_GetReturnCode(0, 0, nullptr), 0u);
}

TEST_F(ApiTest, ObjectWithoutACoreAnswersWithDefinedCodes) {
  auto make = [] {
    // The nothrow allocation of the CommsCore fails while the link is built, so the object exists
    // without a core.
    FailAllocationsOfSize fail(sizeof(CommsCore));
    return std::make_unique<ZURIvaDozidevidOvero>();
  };
  std::unique_ptr<ZURIvaDozidevidOvero> link = make();
  // 300'000 is error 3, "Unable to dynamically allocate memory".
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

// The guard ends with the inner block. A successful Open afterwards shows the failed Open left
// nothing held.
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
