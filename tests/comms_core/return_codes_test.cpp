/*
 * Checks that DecodeReturnCode turns a decimal composite code into a record of four ids and four
 * texts. It checks worked codes, every entry of every table, the fallback for fields past the
 * tables, and the operating system text used for the detail of any error outside 12 to 14. The
 * record is first filled with garbage, so a field the decoder leaves unwritten fails the
 * comparison. TextPlatform scripts the system text. It records each number the decoder asks for,
 * which shows that the whole detail is asked for while only its low byte is kept as the id.
 */
#include "comms_core/return_codes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "contracts/codes.h"
#include "platform/default_platform.h"

namespace zrccc {
namespace {

// Stands for "the operating system's text for this number", taken from the real platform.
std::string OsText(std::uint32_t error) {
  // The real platform is used, so these expectations follow whatever text the host system gives
  // for a number.
  DefaultPlatform platform;
  char text[256];
  if (!platform.ErrorText(error, text, sizeof(text))) {
    // When the system has no text, the expected value is the decoder's own fallback string, the
    // same one the scripted platform test expects.
    return "FormatMessage() ERROR: Unable to report Windows error string";
  }
  return text;
}

// Expected values for every field of a decoded record. The ids are the bytes the record keeps, and
// the texts are compared as whole C strings.
struct Expected {
  std::uint8_t thread_id;
  std::string thread_text;
  std::uint8_t exit_kind;
  std::string exit_text;
  std::uint8_t error_id;
  std::string error_text;
  std::uint8_t detail_id;
  std::string detail_text;
};

// Decodes into a record first filled with garbage, so every field must be written.
zrccc_return_code_object Decode(Platform& platform, int is_api, std::uint32_t code) {
  zrccc_return_code_object out;
  // Any byte the decoder does not write stays 0xA5, so an unwritten id or an unterminated text
  // cannot pass by chance as zero.
  std::memset(&out, 0xA5, sizeof(out));
  DecodeReturnCode(platform, is_api, code, &out);
  return out;
}

void ExpectDecoded(const zrccc_return_code_object& out, const Expected& e) {
  EXPECT_EQ(out.thread_id, e.thread_id);
  EXPECT_STREQ(out.thread_text, e.thread_text.c_str());
  EXPECT_EQ(out.exit_kind, e.exit_kind);
  EXPECT_STREQ(out.exit_text, e.exit_text.c_str());
  EXPECT_EQ(out.error_id, e.error_id);
  EXPECT_STREQ(out.error_text, e.error_text.c_str());
  EXPECT_EQ(out.detail_id, e.detail_id);
  EXPECT_STREQ(out.detail_text, e.detail_text.c_str());
}

const char* const kWatchdog = "Internal Watchdog for monitoring COMMs layer";
const char* const kSelfTerminated = "Thread Self-terminated OK";
const char* const kApiThread = "API ERROR: No Thread ID data";
const char* const kApiKind = "API ERROR: No Thread exit code data";

class ReturnCodeTest : public ::testing::Test {
 protected:
  DefaultPlatform platform_;
};

TEST_F(ReturnCodeTest, Codes_WorkedExamples) {
  struct Case {
    int is_api;
    std::uint32_t code;
    Expected expected;
  };
  // The fields are decimal: kind times 1'000'000'000, thread times 100'000'000, error times
  // 100'000, then detail. For example, 2'201'000'128 is kind 2, thread 2, error 10 (1'000'000 /
  // 100'000) and detail 128.
  const Case cases[] = {
      {0, 0, {0, kWatchdog, 0, kSelfTerminated, 0, "", 0, OsText(0)}},
      {0,
       2'201'000'128u,
       {2, "Main RECEIVE thread that handles RX interface API", 2,
        "Unknown/Unhandled Error encountered in thread", 10,
        "Thread unable to read a message queue", 128, OsText(128)}},
      {0,
       601'300'003u,
       {6, "ISO11783 CAN Multipacket RECEIVE thread", 0, kSelfTerminated, 13,
        "MultiPacket Data Transfer RECEIVE failure", 3,
        "Connection Aborted: Too many re-transmit requests"}},
      {1, 400'000u, {0, kApiThread, 0, kApiKind, 4, "Comms layer already open", 0, OsText(0)}},
      // A thread's fields are dropped from an API code.
      {1,
       3'500'200'002u,
       {0, kApiThread, 0, kApiKind, 2, "Windows COMM port error reported from OS", 2, OsText(2)}},
      // Only the low byte of the detail is kept as its id, but the text is that of the whole
      // detail: 258 is stored as 2 and explained as 258.
      {0,
       1'100'258u,
       {0, kWatchdog, 0, kSelfTerminated, 11, "Thread unable to write to a message queue", 2,
        OsText(258)}},
      {0,
       4'000'000'000u,
       {0, kWatchdog, 4, "Thread terminated externally by Parent", 0, "", 0, OsText(0)}},
      {0,
       1'401'400'002u,
       {4, "CAN2.0B compliant RECEIVE thread", 1, "Unknown state thread state machine state", 14,
        "The CAN network is not responding", 2,
        "CAN Error - CAN Converter OK, CAN network not responding"}},
  };
  for (const Case& c : cases) {
    // Each failure is labelled with its code, because all the cases share one loop.
    SCOPED_TRACE(c.code);
    ExpectDecoded(Decode(platform_, c.is_api, c.code), c.expected);
  }
}

// Walks every entry of every table, each through a code that selects it.
TEST_F(ReturnCodeTest, Codes_EveryTableEntryHasItsText) {
  // Indexed by thread id, so the entry at position t must be the text for thread t.
  const char* const threads[] = {
      "Internal Watchdog for monitoring COMMs layer",
      "Main TRANSMIT thread that handles TX interface API",
      "Main RECEIVE thread that handles RX interface API",
      "CAN2.0B compliant TRANSMIT thread",
      "CAN2.0B compliant RECEIVE thread",
      "ISO11783 CAN Multipacket TRANSMIT thread",
      "ISO11783 CAN Multipacket RECEIVE thread",
  };
  const char* const kinds[] = {
      "Thread Self-terminated OK",
      "Unknown state thread state machine state",
      "Unknown/Unhandled Error encountered in thread",
      "Errors occured during thread start up",
      "Thread terminated externally by Parent",
  };
  // Indexed by error id. The API flag is set when these are decoded, which shows that an API code
  // still decodes its error field.
  const char* const errors[] = {
      "",
      "Unknown COMM Layer Error",
      "Windows COMM port error reported from OS",
      "Unable to dynamically allocate memory",
      "Comms layer already open",
      "Comms layer is closed",
      "Unable to create message queues",
      "Unable to create thread terminate events",
      "Unable to create thread arguements struct",
      "Unable to create all worker threads",
      "Thread unable to read a message queue",
      "Thread unable to write to a message queue",
      "MultiPacket Data Transfer TRANSMIT failure",
      "MultiPacket Data Transfer RECEIVE failure",
      "The CAN network is not responding",
  };
  // The transport abort reasons are shared by both transport errors, and the loop below walks them
  // once for each.
  const char* const reasons[] = {
      "M",
      "Connection aborted by other side",
      "Connection Aborted: Timeout error waiting for repsonse",
      "Connection Aborted: Too many re-transmit requests",
      "Unexpected/Unsupported data during handshaking",
      "Unable to synchronize with source",
      "Not enough resources to continue to receive",
  };
  // The network states apply only to kErrNetwork. Index 1 is a serial-side failure and index 2 a
  // CAN-side one.
  const char* const states[] = {
      "",
      "SERIAL Error - CAN Converter not responding",
      "CAN Error - CAN Converter OK, CAN network not responding",
  };

  // Each loop sets a single field and leaves the others at 0. That zero-filled field is used as
  // the thread, kind, error or detail the test is not varying.
  for (std::uint32_t t = 0; t < std::size(threads); ++t) {
    const auto out = Decode(platform_, 0, MakeCode(0, t, 0, 0));
    EXPECT_EQ(out.thread_id, t);
    EXPECT_STREQ(out.thread_text, threads[t]);
  }
  for (std::uint32_t k = 0; k < std::size(kinds); ++k) {
    const auto out = Decode(platform_, 0, MakeCode(k, 0, 0, 0));
    EXPECT_EQ(out.exit_kind, k);
    EXPECT_STREQ(out.exit_text, kinds[k]);
  }
  for (std::uint32_t e = 0; e < std::size(errors); ++e) {
    const auto out = Decode(platform_, 1, MakeCode(0, 0, e, 0));
    EXPECT_EQ(out.error_id, e);
    EXPECT_STREQ(out.error_text, errors[e]);
  }
  for (std::uint32_t error : {kErrTpTransmit, kErrTpReceive}) {
    for (std::uint32_t r = 0; r < std::size(reasons); ++r) {
      // Kind 2 and thread 5 are nonzero, which shows that the detail table is chosen by the error
      // field alone.
      const auto out = Decode(platform_, 0, MakeCode(2, 5, error, r));
      EXPECT_EQ(out.detail_id, r);
      EXPECT_STREQ(out.detail_text, reasons[r]) << "error " << error;
    }
  }
  for (std::uint32_t s = 0; s < std::size(states); ++s) {
    // Kind 2 with thread 0 gives the same table, so only kErrNetwork selects the network-state
    // texts.
    const auto out = Decode(platform_, 0, MakeCode(2, 0, kErrNetwork, s));
    EXPECT_EQ(out.detail_id, s);
    EXPECT_STREQ(out.detail_text, states[s]);
  }
}

// Every error outside 12-14 explains its detail with the operating system's text.
TEST_F(ReturnCodeTest, Codes_OtherErrorsGiveTheSystemText) {
  // Errors 0 through 11 have no detail table. Detail 2 would name a network state under error 14,
  // but here it must give the system text.
  for (std::uint32_t error = 0; error <= 11; ++error) {
    // The details are 0, small and larger numbers, so the system text is checked beyond the
    // indices the detail tables have.
    for (std::uint32_t detail : {0u, 2u, 13u, 110u}) {
      const auto out = Decode(platform_, 0, MakeCode(2, 1, error, detail));
      EXPECT_STREQ(out.detail_text, OsText(detail).c_str()) << error << "/" << detail;
    }
  }
}

// Fields past their tables get a defined text, never what lies beyond a table; tables are
// chosen by the whole field, so error 268 is not mistaken for error 12 (268 mod 256).
TEST_F(ReturnCodeTest, Codes_FieldsPastTheTablesAreUnknown) {
  struct Case {
    std::uint32_t code;
    Expected expected;
  };
  // 2'999'999'999 decodes as kind 2, thread 9, error 999 and detail 99'999. The ids keep the low
  // bytes, 999 & 0xFF = 231 and 99'999 & 0xFF = 0x9F, while the texts come from the whole values.
  const Case cases[] = {
      {700'000'000u, {7, "Unknown thread", 0, kSelfTerminated, 0, "", 0, OsText(0)}},
      {2'999'999'999u,
       {9, "Unknown thread", 2, "Unknown/Unhandled Error encountered in thread", 231,
        "Unknown error", 0x9F, OsText(99'999)}},
      {1'500'000u, {0, kWatchdog, 0, kSelfTerminated, 15, "Unknown error", 0, OsText(0)}},
      {26'800'001u, {0, kWatchdog, 0, kSelfTerminated, 12, "Unknown error", 1, OsText(1)}},
      {1'200'007u,
       {0, kWatchdog, 0, kSelfTerminated, 12, "MultiPacket Data Transfer TRANSMIT failure", 7,
        "Unknown transport abort reason"}},
      {1'300'257u,
       {0, kWatchdog, 0, kSelfTerminated, 13, "MultiPacket Data Transfer RECEIVE failure", 1,
        "Unknown transport abort reason"}},
      {1'400'003u,
       {0, kWatchdog, 0, kSelfTerminated, 14, "The CAN network is not responding", 3,
        "Unknown network state"}},
      {1'499'999u,
       {0, kWatchdog, 0, kSelfTerminated, 14, "The CAN network is not responding", 0x9F,
        "Unknown network state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ExpectDecoded(Decode(platform_, 0, c.code), c.expected);
  }
  // The largest u32 has kind 4; no code reaches past the kind table.
  const auto top = Decode(platform_, 0, 0xFFFFFFFFu);
  EXPECT_EQ(top.exit_kind, 4);
  EXPECT_EQ(top.thread_id, 2);
  EXPECT_STREQ(top.exit_text, "Thread terminated externally by Parent");
}

// A platform whose error texts are scripted; only ErrorText is ever called by the decoder.
class TextPlatform : public Platform {
 public:
  // known set to false makes every ErrorText call fail, so the decoder's fallback can be reached.
  explicit TextPlatform(std::string text, bool known = true)
      : text_(std::move(text)), known_(known) {}
  // The number is recorded before the known check, so a failed lookup still appears in asked.
  bool ErrorText(OsError error, char* out, std::size_t capacity) override {
    asked.push_back(error);
    if (!known_) return false;
    // snprintf writes at most capacity minus one characters and then a NUL, so a long scripted
    // text is cut to the caller's buffer.
    std::snprintf(out, capacity, "%s", text_.c_str());
    return true;
  }

  // The remaining overrides are stubs with fixed results. They exist only to make the class
  // concrete and play no part in these tests.
  OsError OpenSerial(const char*, PortHandle*) override { return 1; }
  OsError GetSerialSettings(PortHandle, SerialSettings*) override { return 1; }
  OsError SetSerialSettings(PortHandle, const SerialSettings&) override { return 1; }
  OsError SetSerialTimeouts(PortHandle, const SerialTimeouts&) override { return 1; }
  OsError ReadSerial(PortHandle, std::uint8_t*, std::uint32_t, std::uint32_t*,
                     EventHandle) override {
    return 1;
  }
  OsError WriteSerial(PortHandle, const std::uint8_t*, std::uint32_t, std::uint32_t*) override {
    return 1;
  }
  OsError CloseSerial(PortHandle) override { return 1; }
  OsError CreateThread(ThreadRoutine, void*, ThreadHandle*) override { return 1; }
  OsError SetThreadTimeCritical(ThreadHandle) override { return 1; }
  OsError GetThreadExitCode(ThreadHandle, std::uint32_t*) override { return 1; }
  OsError TerminateThread(ThreadHandle, std::uint32_t) override { return 1; }
  WaitResult WaitThread(ThreadHandle, std::uint32_t) override { return {}; }
  void CloseThread(ThreadHandle) override {}
  ThreadHandle CurrentThread() override { return nullptr; }
  OsError CreateEvent(bool, bool, EventHandle*) override { return 1; }
  OsError SetEvent(EventHandle) override { return 1; }
  OsError ResetEvent(EventHandle) override { return 1; }
  WaitResult WaitEvent(EventHandle, std::uint32_t) override { return {}; }
  WaitResult WaitAny(std::span<const WaitTarget>, std::uint32_t) override { return {}; }
  void CloseEvent(EventHandle) override {}
  OsError CreateLock(LockHandle*) override { return 1; }
  void EnterLock(LockHandle) override {}
  void LeaveLock(LockHandle) override {}
  void DeleteLock(LockHandle) override {}
  OsError Sleep(std::uint32_t) override { return 1; }
  MonotonicTime Now() override { return {}; }

  std::vector<OsError> asked;  // the numbers whose texts were asked for, in order

 private:
  // The text written for every number the decoder asks about.
  std::string text_;
  // Whether ErrorText reports success.
  bool known_;
};

TEST(ReturnCodeTextTest, Codes_NumberWithoutSystemTextGetsTheFallback) {
  // The text is empty and known is false, so every system lookup fails.
  TextPlatform platform("", /*known=*/false);
  // Error 0 has no detail table, so detail 99 goes to the platform, the lookup fails, and the
  // fallback string comes back.
  const auto out = Decode(platform, 0, MakeCode(3, 1, 0, 99));
  EXPECT_STREQ(out.detail_text, "FormatMessage() ERROR: Unable to report Windows error string");
  // Tables do not ask the system.
  EXPECT_STREQ(Decode(platform, 0, MakeCode(0, 0, kErrTpReceive, 1)).detail_text,
               "Connection aborted by other side");
}

// A system text longer than the field is cut to 255 characters and its NUL, and nothing
// past the record is written.
TEST(ReturnCodeTextTest, Codes_LongSystemTextIsCutToTheField) {
  // 1000 characters, far more than the 256-byte detail field can hold.
  TextPlatform platform(std::string(1000, 'x'));
  // The canary sits right after the record, so a write past detail_text lands in it.
  struct Guarded {
    zrccc_return_code_object record;
    unsigned char canary[64];
  } guarded;
  // Both the record and the canary start as 0x5A, so any stray write past the field changes a
  // canary byte.
  std::memset(&guarded, 0x5A, sizeof(guarded));
  // kErrComPort has no detail table, so detail 5 is explained through the scripted 1000-character
  // text.
  DecodeReturnCode(platform, 0, MakeCode(2, 3, kErrComPort, 5), &guarded.record);
  EXPECT_EQ(std::strlen(guarded.record.detail_text), 255u);
  EXPECT_EQ(std::string(guarded.record.detail_text), std::string(255, 'x'));
  for (unsigned char byte : guarded.canary) ASSERT_EQ(byte, 0x5A);
}

// The system's text is asked for with the whole detail, never its low byte: Windows' error
// numbers pass 255, and 995 (an aborted operation) would otherwise read as 227.
TEST(ReturnCodeTextTest, Codes_SystemTextIsAskedForTheWholeDetail) {
  struct Case {
    std::uint32_t error;
    std::uint32_t detail;
  };
  // Each error here has no detail table, and most details are above 255. The 995 case shows the
  // difference: its low byte is 227, which would name another system error.
  const Case cases[] = {{kErrComPort, 995},     {kErrComPort, 1168}, {kErrQueueWrite, 258},
                        {kErrEvents, 99'999},   {kErrUnknown, 256},  {kErrThreads, 5},
                        {kErrQueueRead, 1'000}, {kErrNone, 110}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // A fresh platform for each case keeps asked limited to this single decode.
    TextPlatform platform("text");
    const auto out = Decode(platform, 0, MakeCode(2, 3, c.error, c.detail));
    // Exactly one lookup per decode: the detail text is fetched once and is not retried with
    // another number.
    ASSERT_EQ(platform.asked.size(), 1u);
    EXPECT_EQ(platform.asked[0], c.detail);
    // For example, detail 1168 is kept as id 144 (1168 & 0xFF), while the lookup above still used
    // 1168.
    EXPECT_EQ(out.detail_id, c.detail & 0xFFu) << "the record keeps the low byte as the id";
  }
}

// The same through the real platform: 258 (a time-out in a queue write) is explained as
// itself, not as error 2, whose text the system has and is another one.
TEST_F(ReturnCodeTest, Codes_DetailPastALowByteIsExplainedAsItself) {
  // Without two different texts, decoding 258 as 2 could not be told apart from decoding it
  // correctly.
  ASSERT_NE(OsText(258), OsText(2));
  for (std::uint32_t detail : {258u, 995u, 1168u, 99'999u}) {
    SCOPED_TRACE(detail);
    const auto out = Decode(platform_, 0, MakeCode(2, 4, kErrComPort, detail));
    EXPECT_EQ(out.detail_id, detail & 0xFFu);
    EXPECT_STREQ(out.detail_text, OsText(detail).c_str());
  }
}

}  // namespace
}  // namespace zrccc
