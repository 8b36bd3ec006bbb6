// What only Win32Platform promises: its port names and claim, the thread priority it sets,
// and FormatMessage's texts. The contract it shares with the other platforms is tested in
// platform_contract_test.cpp.
#include "platform/win32_platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// The methods of the platform interface, not the macros of <windows.h>.
#undef CreateEvent

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "tests/platform/test_system.h"

namespace zrccc {
namespace {

using testing::kErrors;

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override { mark_.Take(); }
  void TearDown() override { mark_.ExpectUnchanged(); }
  Win32Platform platform_;

 private:
  testing::ResourceMark mark_;
};

class Win32SerialTest : public Win32Test {
 protected:
  void SetUp() override {
    // The line is the test's own equipment: made before the count and dropped after it.
    line_ = testing::MakeTestLine();
    Win32Test::SetUp();
    ASSERT_EQ(line_->problem(), "");
  }
  void TearDown() override {
    Win32Test::TearDown();
    line_.reset();
  }
  std::unique_ptr<testing::TestLine> line_;
};

TEST_F(Win32SerialTest, Serial_PortNamesMapToPorts) {
  struct Case {
    const char* name;
    const char* device;  // the platform's device; "=" stands for the line's port
    OsError expected;
  };
  // COM250 to COM253 are never mapped to a device by the tests.
  const Case cases[] = {
      {"COM1:", "=", 0},
      {"COM1", "=", 0},
      {"COM1:", "=:", 0},        // "COM100:"
      {"COM1:", "\\\\.\\=", 0},  // "\\.\COM100"
      {"COM1:", "COM250", kErrors.not_found},
      {"COM1:", "", kErrors.not_found},  // a platform without a device
      {"=", "COM250", 0},                // another port: that port itself
      {"COM251:", "=", kErrors.not_found},
      {"\\\\.\\=", "COM250", 0},
      {"LPT1:", "=", kErrors.not_found},
      {"COM0:", "=", kErrors.not_found},
      {"COM1:x", "=", kErrors.not_found},
      {"", "=", kErrors.not_found},
  };
  const std::string port = line_->port_name();
  auto expand = [&](const char* text) -> std::string {
    std::string s = text;
    const auto at = s.find('=');
    return at == std::string::npos ? s : s.replace(at, 1, port);
  };
  for (const Case& c : cases) {
    const std::string name = expand(c.name);
    const std::string device = expand(c.device);
    SCOPED_TRACE(name + " with device " + device);
    Win32Platform platform(device);
    PortHandle p = reinterpret_cast<PortHandle>(&platform);  // must be overwritten
    const OsError e = platform.OpenSerial(name.c_str(), &p);
    EXPECT_EQ(e, c.expected);
    if (e == 0) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(platform.CloseSerial(p), 0u);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
}

// The claim on a port holds whatever the name's spelling and across platform objects, as
// Windows' own refusal of a shared port does.
TEST_F(Win32SerialTest, Serial_PortIsClaimedWhateverItsSpelling) {
  PortHandle first = nullptr;
  ASSERT_EQ(platform_.OpenSerial(line_->port_name().c_str(), &first), 0u);
  std::string lower = "\\\\.\\" + line_->port_name();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Win32Platform other;
  PortHandle second = nullptr;
  EXPECT_EQ(other.OpenSerial(lower.c_str(), &second), kErrors.busy);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(platform_.CloseSerial(first), 0u);
  ASSERT_EQ(other.OpenSerial(lower.c_str(), &second), 0u);
  EXPECT_EQ(other.CloseSerial(second), 0u);
}

TEST_F(Win32Test, Thread_TimeCriticalRaisesThePriority) {
  EventHandle go = nullptr;
  ASSERT_EQ(platform_.CreateEvent(true, false, &go), 0u);
  int priority = THREAD_PRIORITY_ERROR_RETURN;
  struct Context {
    Win32Platform* platform;
    EventHandle go;
    int* priority;
  } context{&platform_, go, &priority};
  ThreadHandle t = nullptr;
  ASSERT_EQ(platform_.CreateThread(
                [](void* arg) -> std::uint32_t {
                  auto* c = static_cast<Context*>(arg);
                  c->platform->WaitEvent(c->go, 20000);
                  *c->priority = ::GetThreadPriority(::GetCurrentThread());
                  return 0;
                },
                &context, &t),
            0u);
  EXPECT_EQ(platform_.SetThreadTimeCritical(t), 0u);
  EXPECT_EQ(platform_.SetThreadTimeCritical(nullptr), kErrors.invalid);
  platform_.SetEvent(go);
  platform_.CloseThread(t);
  platform_.CloseEvent(go);
  EXPECT_EQ(priority, THREAD_PRIORITY_TIME_CRITICAL);
}

// Windows' error numbers pass 255; each has the system's text of that very number.
TEST_F(Win32Test, ErrorText_IsTheSystemTextOfTheWholeNumber) {
  struct Case {
    OsError error;
    const char* words;  // a part of the system's text; nullptr: the system has none
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, "file"}, {ERROR_OPERATION_ABORTED, "aborted"},
      {ERROR_NOT_FOUND, "not found"},  // 1168
      {ERROR_BROKEN_PIPE, "pipe"},    {0x7FFFFFFFu, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    char out[256];
    std::memset(out, 'x', sizeof out);
    const bool has = platform_.ErrorText(c.error, out, sizeof out);
    EXPECT_EQ(has, c.words != nullptr);
    if (c.words == nullptr) continue;
    std::string text = out;
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(text.find(c.words), std::string::npos) << out;
    char low[256];
    if (platform_.ErrorText(c.error & 0xFFu, low, sizeof low) && c.error > 0xFFu) {
      EXPECT_STRNE(out, low) << "the low byte names another error";
    }
  }
}

}  // namespace
}  // namespace zrccc
