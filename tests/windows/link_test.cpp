// The Windows build end to end: zrccc.dll, loaded as a host program loads it, talks through
// COM ports to the Linux converter simulator on the other end (under wine, each COM port is
// one of the simulator's pseudo-terminals; scripts/wine-run.sh sets it up). ZRCCC_COM1 and
// ZRCCC_COM2 name two converter ports on one simulated bus; the simulator takes commands at
// ZRCCC_SIM_INPUT and writes its answers and every bus frame to ZRCCC_SIM_OUTPUT.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>
#include <zrccc/zrccc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/wait_for.h"

namespace {

using zrccc::testing::WaitFor;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kWaitMs = 5000;
// Addresses of the simulator's nodes.
constexpr std::uint8_t kResponder = 0x26;
constexpr std::uint8_t kTpReceiver = 0x30;
constexpr std::uint8_t kTpSender = 0x90;

std::string Environment(const char* name) {
  char value[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value) : std::string();
}

zrccc_host_comms_object Message(std::uint8_t command, std::uint8_t subcommand, std::uint8_t to,
                                const Bytes& data) {
  zrccc_host_comms_object m{};
  m.command = command;
  m.subcommand = subcommand;
  m.address = to;
  m.length = static_cast<std::uint16_t>(data.size());
  std::copy(data.begin(), data.end(), m.data);
  return m;
}

Bytes Pattern(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i * 7);
  return b;
}

Bytes DataOf(const zrccc_host_comms_object& m) {
  return Bytes(m.data, m.data + m.length);
}

/// The simulator's command input and its output, as files of this system.
class Simulator {
 public:
  Simulator() : input_(Environment("ZRCCC_SIM_INPUT")), output_(Environment("ZRCCC_SIM_OUTPUT")) {}
  bool ok() const { return !input_.empty() && !output_.empty(); }

  /// Sends one command line and waits until the simulator has answered it.
  bool Command(const std::string& line) {
    const std::size_t answered = Count("ok");
    HANDLE h = ::CreateFileA(input_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::string text = line + "\n";
    DWORD n = 0;
    const bool written =
        ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
        n == text.size();
    ::CloseHandle(h);
    return written && WaitFor([&] { return Count("ok") > answered; });
  }

  /// Output lines that hold `text`.
  std::size_t Count(const std::string& text) const { return Lines(text).size(); }
  std::vector<std::string> Lines(const std::string& text) const {
    std::ifstream in(output_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  /// The bus frames so far, for a failure's message.
  std::string Bus() const {
    std::string all;
    for (const std::string& line : Lines(" bus ")) all += line + "\n";
    return all;
  }

 private:
  std::string input_;
  std::string output_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << "run through scripts/wine-run.sh with ZRCCC_WINE_LINE=sim";
    com1_ = Environment("ZRCCC_COM1");
    com2_ = Environment("ZRCCC_COM2");
    ASSERT_FALSE(com1_.empty());
    ASSERT_FALSE(com2_.empty());
  }
  void TearDown() override {
    for (auto& link : links_) link->ZRCCC_Close();
  }

  /// Opens a link on the converter port `com` as a host program does: the object is made on
  /// the port, and the library's "COM1:" opens it.
  ZURIvaDozidevidOvero& Open(const std::string& com) {
    links_.push_back(std::make_unique<ZURIvaDozidevidOvero>(com.c_str()));
    unsigned char own = 0x55, filter = 0;
    EXPECT_EQ(links_.back()->ZRCCC_Open(nullptr, 115200, 16, 64, &own, &filter), 0u);
    EXPECT_EQ(own, 0);
    EXPECT_EQ(filter, 0xFF);
    return *links_.back();
  }

  static void Write(ZURIvaDozidevidOvero& link, const zrccc_host_comms_object& m) {
    zrccc_host_comms_object copy = m;
    ASSERT_EQ(link.ZRCCC_WriteMsgQueue(&copy, sizeof copy, 1000), 0u);
  }

  static std::optional<zrccc_host_comms_object> Read(ZURIvaDozidevidOvero& link,
                                                     unsigned long timeout_ms = kWaitMs) {
    zrccc_host_comms_object m{};
    if (link.ZRCCC_ReadMsgQueue(&m, timeout_ms) != 0) return std::nullopt;
    return m;
  }

  Simulator sim_;
  std::string com1_;
  std::string com2_;
  std::vector<std::unique_ptr<ZURIvaDozidevidOvero>> links_;
};

// A Proprietary A frame to the responder comes back with the same bytes; a frame put on the
// bus for this node reaches the host.
TEST_F(LinkTest, SingleFrames_BothWays) {
  auto& link = Open(com1_);
  Write(link, Message(0x07, 0x01, kResponder, {0xDE, 0xAD, 0xBE}));
  auto echo = Read(link);
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::uint32_t{echo->code}, 0u);
  EXPECT_EQ(echo->address, kResponder);
  EXPECT_EQ(echo->command, 0x07);
  EXPECT_EQ(echo->subcommand, 0x01);
  EXPECT_EQ(DataOf(*echo), (Bytes{0xDE, 0xAD, 0xBE}));
  EXPECT_EQ(sim_.Count("18EF2600#0701DEADBE"), 1u) << "the frame on the bus";

  ASSERT_TRUE(sim_.Command("inject 18EF0041#0902CAFE"));
  auto injected = Read(link);
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->address, 0x41);
  EXPECT_EQ(injected->command, 0x09);
  EXPECT_EQ(injected->subcommand, 0x02);
  EXPECT_EQ(DataOf(*injected), (Bytes{0xCA, 0xFE}));
  EXPECT_FALSE(Read(link, 200)) << "nothing else came";
}

// The multipacket sender answers a request with 20 bytes: the request's header, then 00 01 ...
TEST_F(LinkTest, Multipacket_FromTheBus) {
  auto& link = Open(com1_);
  Write(link, Message(0x21, 0x05, kTpSender, {}));
  auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::uint32_t{m->code}, 0u);
  EXPECT_EQ(m->address, kTpSender);
  EXPECT_EQ(m->command, 0x21);
  EXPECT_EQ(m->subcommand, 0x05);
  Bytes expected(18);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(DataOf(*m), expected);
}

// A transfer to the multipacket receiver ends with its end-of-message acknowledgement and no
// report; one to another host on the bus arrives there byte for byte.
TEST_F(LinkTest, Multipacket_ToTheBusAndBetweenHosts) {
  // Both hosts have address 0; each converter passes the other's frames. B takes only what
  // is addressed to it, not the frames between A and other nodes.
  auto& a = Open(com1_);
  auto& b = Open(com2_);
  ASSERT_EQ(b.ZRCCC_SetRXFilter(0x00), 0u);

  const Bytes to_node = Pattern(30, 0x11);
  Write(a, Message(0x33, 0x01, kTpReceiver, to_node));
  // TP.CM end of message acknowledgement (0x13) from 0x30 to this node: 32 bytes (the two
  // header bytes and the data), 5 packets.
  EXPECT_TRUE(WaitFor([&] { return sim_.Count("EC0030#13002005") == 1; })) << sim_.Bus();
  // The five packets carry the header bytes and the data, byte for byte.
  EXPECT_EQ(sim_.Count("18EB3000#01330111181F262D"), 1u) << sim_.Bus();
  EXPECT_EQ(sim_.Count("18EB3000#05C7CED5DCFFFFFF"), 1u) << sim_.Bus();
  EXPECT_FALSE(Read(a, 300)) << "a transfer that ends well leaves no report";
  EXPECT_FALSE(Read(b, 0)) << "B takes no frame addressed to another node";

  const Bytes a_to_b = Pattern(40, 0x40);
  Write(a, Message(0x44, 0x02, 0x00, a_to_b));
  auto at_b = Read(b);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(std::uint32_t{at_b->code}, 0u);
  EXPECT_EQ(at_b->command, 0x44);
  EXPECT_EQ(at_b->subcommand, 0x02);
  EXPECT_EQ(DataOf(*at_b), a_to_b);
}

// A refused transfer reaches the host as a watchdog report, decoded to its texts.
TEST_F(LinkTest, WatchdogReport_ForARefusedTransfer) {
  auto& link = Open(com1_);
  ASSERT_TRUE(sim_.Command("tp-receive abort"));
  Write(link, Message(0x33, 0x02, kTpReceiver, Pattern(20, 0x01)));
  auto report = Read(link);
  ASSERT_TRUE(report);
  EXPECT_EQ(std::uint32_t{report->code}, 501'200'001u);
  EXPECT_EQ(report->address, kTpReceiver);
  zrccc_return_code_object texts{};
  ASSERT_EQ(link.ZRCCC_GetReturnCode(0, report->code, &texts), 0u);
  EXPECT_EQ(texts.thread_id, 5);
  EXPECT_STREQ(texts.thread_text, "ISO11783 CAN Multipacket TRANSMIT thread");
  EXPECT_EQ(texts.error_id, 12);
  EXPECT_STREQ(texts.error_text, "MultiPacket Data Transfer TRANSMIT failure");
  EXPECT_EQ(texts.detail_id, 1);
  EXPECT_STREQ(texts.detail_text, "Connection aborted by other side");
}

// A peer that holds a transfer open (a clear-to-send for no packets every 500 ms) does not
// keep Close from returning.
TEST_F(LinkTest, Close_WhileAPeerHoldsATransfer) {
  auto& link = Open(com1_);
  ASSERT_TRUE(sim_.Command("tp-receive hold 60000"));
  Write(link, Message(0x33, 0x03, kTpReceiver, Pattern(20, 0x02)));
  // Two holding answers: the transfer is under way and held.
  ASSERT_TRUE(WaitFor([&] { return sim_.Count("EC0030#1100") >= 2; }));
  const auto start = Clock::now();
  EXPECT_EQ(link.ZRCCC_Close(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(6000));
  EXPECT_EQ(link.ZRCCC_Close(), 500'000u) << "closed once";
}

}  // namespace
