// The converter simulator against the library, opened through the exported class as a host
// program would, on the simulator's pseudo-terminals.
#include "tools/simulator/simulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contracts/codes.h"
#include "tests/support/leak_check.h"
#include "tools/pty/pty_pair.h"
#include "tools/zrccc/commands.h"
#include "zrccc/zrccc.h"

namespace zrccc::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 5000;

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

Bytes DataOf(const zrccc_host_comms_object& m) {
  return Bytes(m.data, m.data + m.length);
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { counts_.Take(); }

  void TearDown() override {
    for (auto& link : links_) link->ZRCCC_Close();
    links_.clear();
    sim_.reset();
    counts_.ExpectUnchanged();
  }

  void StartSim(SimulatorOptions options = {}) {
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  /// Opens the library on port `port` of the simulator.
  ZURIvaDozidevidOvero& Open(std::size_t port = 0) {
    links_.push_back(std::make_unique<ZURIvaDozidevidOvero>(sim_->device_paths().at(port).c_str()));
    unsigned char own = 0, filter = 0;
    EXPECT_EQ(links_.back()->ZRCCC_Open(nullptr, 115200, 16, 64, &own, &filter), 0u);
    return *links_.back();
  }

  static std::optional<zrccc_host_comms_object> Read(ZURIvaDozidevidOvero& link,
                                                     int timeout_ms = kWaitMs) {
    zrccc_host_comms_object m{};
    if (link.ZRCCC_ReadMsgQueue(&m, static_cast<unsigned long>(timeout_ms)) != 0)
      return std::nullopt;
    return m;
  }

  static void Write(ZURIvaDozidevidOvero& link, const zrccc_host_comms_object& m) {
    zrccc_host_comms_object copy = m;
    ASSERT_EQ(link.ZRCCC_WriteMsgQueue(&copy, sizeof copy, 1000), 0u);
  }

  bool WaitBus(std::uint64_t frames) {
    return sim_->WaitUntil([&] { return sim_->trace_position() >= frames; }, kWaitMs);
  }

  std::unique_ptr<Simulator> sim_;
  std::vector<std::unique_ptr<ZURIvaDozidevidOvero>> links_;

 private:
  zrccc::testing::ResourceCounts counts_;
};

TEST_F(SimulatorTest, Responder_AnswersAProprietaryARequestWithItsBytes) {
  StartSim();
  auto& link = Open();
  Write(link, Message(0x07, 0x01, 0x26, {0xDE, 0xAD}));
  const auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::uint32_t{m->code}, 0u);
  EXPECT_EQ(m->address, 0x26);
  EXPECT_EQ(m->command, 0x07);
  EXPECT_EQ(m->subcommand, 0x01);
  EXPECT_EQ(DataOf(*m), (Bytes{0xDE, 0xAD}));
  ASSERT_TRUE(WaitBus(2));
  const auto trace = sim_->TraceSince(0);
  EXPECT_EQ(trace[0].origin, "host");
  EXPECT_EQ(FrameText(trace[0].frame), "18EF2600#0701DEAD");
  EXPECT_EQ(trace[1].origin, "responder");
  EXPECT_EQ(FrameText(trace[1].frame), "18EF0026#0701DEAD");
  EXPECT_EQ(sim_->stats().frames_from_host, 1u);
}

// Each fault takes the first of two frames away; the second shows the line still works.
struct FaultCase {
  const char* name;
  Direction direction;
  bool corrupt;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultTest : public SimulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FirstFrameLostSecondArrives) {
  const FaultCase& c = GetParam();
  StartSim();
  auto& link = Open();
  if (c.corrupt) {
    sim_->CorruptNext(c.direction, 1);
  } else {
    sim_->DropNext(c.direction, 1);
  }
  if (c.direction == Direction::kToHost) {
    sim_->Inject(CanFrame::Make(0xEF, 0x00, 0x26, {0x07, 0x01}));
    sim_->Inject(CanFrame::Make(0xEF, 0x00, 0x26, {0x07, 0x02}));
    ASSERT_TRUE(WaitBus(2));  // both crossed the bus; the fault is on the serial line
  } else {
    Write(link, Message(0x07, 0x01, 0x26, {}));
    Write(link, Message(0x07, 0x02, 0x26, {}));
  }
  const auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subcommand, 0x02) << "the first frame came through";
  EXPECT_FALSE(Read(link, 200)) << "a frame came twice";
  if (c.direction == Direction::kFromHost) {
    for (const BusEvent& e : sim_->TraceSince(0)) EXPECT_NE(e.frame.data[1], 0x01);
    const SimulatorStats s = sim_->stats();
    EXPECT_EQ(s.frames_from_host, 2u);
    EXPECT_EQ(c.corrupt ? s.damaged_from_host : s.dropped_by_fault, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"DropToHost", Direction::kToHost, false},
                      FaultCase{"CorruptToHost", Direction::kToHost, true},
                      FaultCase{"DropFromHost", Direction::kFromHost, false},
                      FaultCase{"CorruptFromHost", Direction::kFromHost, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(SimulatorTest, Delay_HoldsEveryFrameToTheHost) {
  StartSim();
  auto& link = Open();
  sim_->SetDelay(Direction::kToHost, 200);
  const auto start = Clock::now();
  sim_->Inject(CanFrame::Make(0xEF, 0x00, 0x26, {0x07, 0x01}));
  ASSERT_TRUE(Read(link));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
}

// A serial line is first in, first out: a frame sent after a delay was lifted still arrives
// after the delayed frames before it.
class DelayOrderTest : public SimulatorTest, public ::testing::WithParamInterface<Direction> {
 protected:
  /// Lifts the delay and returns once it is lifted: a frame injected after the change is on
  /// the bus only after the change ran.
  void LiftDelay(Direction direction) {
    sim_->SetDelay(direction, 0);
    sim_->Inject(CanFrame::Make(0xEF, 0x55, 0x27, {0x09}));
    ASSERT_TRUE(sim_->WaitUntil(
        [&] {
          for (const BusEvent& e : sim_->TraceSince(0))
            if (e.frame.data[0] == 0x09) return true;
          return false;
        },
        kWaitMs));
  }
};

TEST_P(DelayOrderTest, FramesKeepTheirOrderWhenADelayIsLifted) {
  const Direction direction = GetParam();
  StartSim();
  auto& link = Open();
  sim_->SetDelay(direction, 300);
  for (std::uint8_t sub = 1; sub <= 2; ++sub) {
    if (direction == Direction::kToHost) {
      sim_->Inject(CanFrame::Make(0xEF, 0x00, 0x26, {0x07, sub}));
    } else {
      Write(link, Message(0x07, sub, 0x26, {}));
      // The delay must be lifted after the converter took the first frame.
      ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->stats().frames_from_host >= sub; }, kWaitMs));
    }
    if (sub == 1) LiftDelay(direction);
  }
  for (std::uint8_t sub = 1; sub <= 2; ++sub) {
    auto m = Read(link);
    while (m && m->address != 0x26) m = Read(link);  // the marker, should the library pass it
    ASSERT_TRUE(m);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subcommand, sub);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, DelayOrderTest,
                         ::testing::Values(Direction::kToHost, Direction::kFromHost),
                         [](const ::testing::TestParamInfo<Direction>& info) {
                           return std::string(info.param == Direction::kToHost ? "ToHost"
                                                                               : "FromHost");
                         });

TEST_F(SimulatorTest, Silent_NothingPassesUntilItSpeaksAgain) {
  StartSim();
  auto& link = Open();
  sim_->SetSilent(true);
  Write(link, Message(0x07, 0x01, 0x26, {}));
  sim_->Inject(CanFrame::Make(0xEF, 0x00, 0x26, {0x07, 0x09}));
  ASSERT_TRUE(WaitBus(1));  // only the injected frame reached the bus
  EXPECT_FALSE(Read(link, 300));
  EXPECT_EQ(sim_->trace_position(), 1u);
  sim_->SetSilent(false);
  Write(link, Message(0x07, 0x02, 0x26, {}));
  const auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subcommand, 0x02);
}

TEST_F(SimulatorTest, Pacing_SerialLineAtItsBaudRate) {
  SimulatorOptions o;
  o.pace = true;
  o.baud = 9600;  // an 18-byte frame takes 18.75 ms
  StartSim(o);
  auto& link = Open();
  const auto start = Clock::now();
  for (std::uint8_t i = 0; i < 10; ++i) Write(link, Message(0x07, i, 0x27, {}));
  ASSERT_TRUE(WaitBus(10));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(170));
}

TEST_F(SimulatorTest, Pacing_BusCarriesOneFrameAt250Kbits) {
  SimulatorOptions o;
  o.pace = true;
  o.baud = 921600;  // the serial line is not the bottleneck
  StartSim(o);
  // 200 frames of 8 bytes: 131 bits each, 105 ms at 250 kbit/s.
  for (int i = 0; i < 200; ++i) {
    sim_->Inject(
        CanFrame::Make(0xEF, 0x40, 0x26, {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(i)}));
  }
  ASSERT_TRUE(WaitBus(200));
  const auto trace = sim_->TraceSince(0);
  EXPECT_GE(trace.back().when - trace.front().when, std::chrono::milliseconds(100));
}

// ---- A host that reads slowly is waited for: frames queue on the full line, in order.

/// Frame `seq` of a flood from 0x26 to the host: the sequence number in the data bytes, so
/// that a frame lost, doubled or out of place changes the bytes the host reads.
CanFrame FloodFrame(std::uint32_t seq) {
  const auto b = [seq](int shift) { return static_cast<std::uint8_t>(seq >> shift); };
  return CanFrame::Make(0xEF, 0x00, 0x26,
                        {0x07, b(0), b(8), b(16), static_cast<std::uint8_t>(seq * 7), 1, 2, 3});
}

/// The serial bytes of frames `first` to `first + count - 1` of the flood, back to back.
Bytes FloodBytes(std::uint32_t first, std::uint32_t count) {
  Bytes all;
  for (std::uint32_t i = first; i < first + count; ++i) {
    const Bytes one = ConverterPeer::Encode(FloodFrame(i));
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

/// A host that reads the port's device itself, without the library: it reads only when told.
class RawHost {
 public:
  explicit RawHost(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~RawHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;
  bool ok() const { return fd_ >= 0; }

  /// Reads until `count` bytes came or none came for `quiet_ms`.
  Bytes Read(std::size_t count, int quiet_ms) {
    Bytes got(count);
    std::size_t done = 0;
    for (;;) {
      const ssize_t n = done < count ? ::read(fd_, got.data() + done, count - done) : 0;
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (done == count || ::poll(&pfd, 1, quiet_ms) <= 0) break;
    }
    got.resize(done);
    return got;
  }

 private:
  int fd_;
};

// No frame is written while the host reads nothing: the pseudo-terminal holds some 20 KiB, the
// rest waits in the simulator, and all of it arrives, byte for byte and in order, once the host
// reads again.
TEST_F(SimulatorTest, Backpressure_HostThatStopsReadingGetsEveryFrameInOrder) {
  StartSim();
  RawHost host(sim_->device_paths()[0]);
  ASSERT_TRUE(host.ok());
  constexpr std::uint32_t kFrames = 4000;  // about 80 KB of serial bytes
  for (std::uint32_t i = 0; i < kFrames; ++i) sim_->Inject(FloodFrame(i));
  ASSERT_TRUE(WaitBus(kFrames));
  // The line is full and the rest waits for the host.
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->stats().line_full > 0; }, kWaitMs));
  SimulatorStats s = sim_->stats();
  EXPECT_GT(s.frames_waiting, 0u);
  EXPECT_EQ(s.frames_to_host + s.frames_waiting, kFrames);
  EXPECT_EQ(s.frames_lost, 0u);
  EXPECT_EQ(s.bytes_lost, 0u);

  const Bytes expected = FloodBytes(0, kFrames);
  const Bytes got = host.Read(expected.size(), kWaitMs);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes the host read differ from the frames sent";
  EXPECT_TRUE(host.Read(1, 100).empty()) << "more bytes than frames were sent";
  s = sim_->stats();
  EXPECT_EQ(s.frames_to_host, kFrames);
  EXPECT_EQ(s.frames_waiting, 0u);
  EXPECT_GE(s.most_waiting, kFrames / 2);
  EXPECT_EQ(s.frames_lost, 0u);
  EXPECT_EQ(s.bytes_lost, 0u);
}

// With pacing, frames that waited for a full line still take their time on the wire: the
// backlog drains at the line's rate once the host reads, not at once.
TEST_F(SimulatorTest, Backpressure_PacedBacklogDrainsAtTheLineRate) {
  SimulatorOptions o;
  o.pace = true;
  o.baud = 921600;  // the bus (about 1900 frames a second) is slower than the line
  StartSim(o);
  RawHost host(sim_->device_paths()[0]);
  ASSERT_TRUE(host.ok());
  constexpr std::uint32_t kFrames = 2000;  // about 40 KB, a second on the bus
  for (std::uint32_t i = 0; i < kFrames; ++i) sim_->Inject(FloodFrame(i));
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->trace_position() >= kFrames; }, 3 * kWaitMs));
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->stats().line_full > 0; }, kWaitMs));
  // Nothing moves while the host does not read: the frames waiting now are the backlog.
  const SimulatorStats before = sim_->stats();
  ASSERT_GT(before.frames_waiting, 1u);
  const auto waiting = static_cast<std::uint32_t>(before.frames_waiting);
  const Bytes backlog = FloodBytes(kFrames - waiting + 1, waiting - 1);  // all but the first
  // 1% off for the simulator's rounding of each frame's time to whole nanoseconds.
  const auto wire_time = std::chrono::nanoseconds(static_cast<std::int64_t>(backlog.size()) * 10 *
                                                  990'000'000 / o.baud);

  const auto resumed = Clock::now();
  const Bytes expected = FloodBytes(0, kFrames);
  const Bytes got = host.Read(expected.size(), kWaitMs);
  const auto drained = Clock::now() - resumed;
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes the host read differ from the frames sent";
  EXPECT_GE(drained, wire_time) << "the backlog crossed the line faster than its baud rate";
  const SimulatorStats after = sim_->stats();
  EXPECT_EQ(after.frames_to_host, kFrames);
  EXPECT_EQ(after.frames_lost, 0u);
  EXPECT_EQ(after.bytes_lost, 0u);
}

// The library as the host: it stops reading until the line is full, then reads everything.
TEST_F(SimulatorTest, Backpressure_LibraryHostPausesAndLosesNothing) {
  StartSim();
  links_.push_back(std::make_unique<ZURIvaDozidevidOvero>(sim_->device_paths()[0].c_str()));
  ZURIvaDozidevidOvero& link = *links_.back();
  unsigned char own = 0, filter = 0;
  ASSERT_EQ(link.ZRCCC_Open(nullptr, 115200, 16, 16, &own, &filter), 0u);
  constexpr std::uint32_t kFrames = 1500;  // more than the library's queues and the line hold
  for (std::uint32_t i = 0; i < kFrames; ++i) sim_->Inject(FloodFrame(i));
  // The host reads nothing until frames wait for the line. It must not wait much longer: a
  // library whose host leaves its receive queue full for about a second ends its threads.
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->stats().line_full > 0; }, kWaitMs));
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const auto m = Read(link);
    ASSERT_TRUE(m) << "frame " << i << " did not come";
    ASSERT_EQ(std::uint32_t{m->code}, 0u) << "a report instead of frame " << i;
    const std::uint32_t seq =
        m->subcommand | std::uint32_t{m->data[0]} << 8 | std::uint32_t{m->data[1]} << 16;
    ASSERT_EQ(seq, i) << "frames lost, doubled or out of order";
    const CanFrame f = FloodFrame(i);
    EXPECT_EQ(DataOf(*m), Bytes(f.data.begin() + 2, f.data.begin() + f.length)) << i;
  }
  EXPECT_FALSE(Read(link, 200)) << "a frame came twice";
  const SimulatorStats s = sim_->stats();
  EXPECT_EQ(s.frames_to_host, kFrames);
  EXPECT_EQ(s.frames_lost, 0u);
  EXPECT_EQ(s.bytes_lost, 0u);
}

TEST_F(SimulatorTest, TwoPorts_OneHostHearsTheOther) {
  SimulatorOptions o;
  o.ports = 2;
  StartSim(o);
  auto& a = Open(0);
  auto& b = Open(1);
  Write(a, Message(0x09, 0x02, 0x00, {0x11, 0x22}));
  const auto m = Read(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, 0x09);
  EXPECT_EQ(DataOf(*m), (Bytes{0x11, 0x22}));
  EXPECT_FALSE(Read(a, 200)) << "a converter must not echo its own host's frame";
  ASSERT_TRUE(WaitBus(1));
  EXPECT_EQ(sim_->TraceSince(0)[0].origin, "host");
}

TEST_F(SimulatorTest, Claimer_AnswersARequestAndAClaimCall) {
  StartSim();
  auto& link = Open();
  sim_->Inject(CanFrame::Make(0xEA, 0xFF, 0x26, {0x00, 0xEE, 0x00}));  // request for PGN 60928
  sim_->Claim();
  // The request itself is addressed to everyone, so the host hears it too.
  const auto request = Read(link);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->address, 0x26);
  EXPECT_EQ(request->subcommand, 0xEE);
  for (int i = 0; i < 2; ++i) {
    const auto m = Read(link);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->command, 0x85);
    EXPECT_EQ(m->address, 0x80);
    EXPECT_EQ(m->subcommand, AddressClaimer::kDefaultName[1]);
    EXPECT_EQ(std::uint16_t{m->length}, 6);
  }
  // A Commanded Address frame from the host moves it.
  Write(link, Message(5, 0x81, 0x00, {}));
  const auto moved = Read(link);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->address, 0x81);
  EXPECT_EQ(sim_->claimer_address(), 0x81);
}

TEST_F(SimulatorTest, TpReceiver_TakesAMessageWhole) {
  StartSim();
  auto& link = Open();
  Bytes data;
  for (std::uint8_t i = 0; i < 40; ++i) data.push_back(i);
  Write(link, Message(0x07, 0x10, 0x30, data));
  ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->tp_received().empty(); }, kWaitMs));
  const TpTransfer t = sim_->tp_received().back();
  EXPECT_EQ(t.outcome, TpOutcome::kComplete);
  EXPECT_EQ(t.peer, 0x00);
  Bytes expected(2 + data.size());
  expected[0] = 0x07;
  expected[1] = 0x10;
  std::copy(data.begin(), data.end(), expected.begin() + 2);
  EXPECT_EQ(t.message, expected);
  EXPECT_FALSE(Read(link, 300)) << "a transfer that succeeds is not reported";
}

TEST_F(SimulatorTest, TpReceiver_HoldKeepsTheTransferOpenPastTheHostsTimeout) {
  StartSim();
  auto& link = Open();
  sim_->SetTpReceiveMode(TpReceiverPeer::Mode::kHold, 1600);
  const auto start = Clock::now();
  Write(link, Message(0x07, 0x10, 0x30, Bytes(10, 0x5A)));
  ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->tp_received().empty(); }, kWaitMs));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(sim_->tp_received().back().outcome, TpOutcome::kComplete);
  EXPECT_FALSE(Read(link, 300));
  std::size_t holds = 0;
  for (const BusEvent& e : sim_->TraceSince(0)) {
    holds += e.frame.id.pf == 0xEC && e.frame.data[0] == 0x11 && e.frame.data[1] == 0;
  }
  EXPECT_GE(holds, 3u);
}

// The host's transfer fails in each way the receiver can make it fail.
struct TpFailureCase {
  const char* name;
  TpReceiverPeer::Mode mode;
  std::uint32_t code;
  TpOutcome outcome;
};

void PrintTo(const TpFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class TpFailureTest : public SimulatorTest, public ::testing::WithParamInterface<TpFailureCase> {};

TEST_P(TpFailureTest, HostGetsTheReport) {
  const TpFailureCase& c = GetParam();
  StartSim();
  auto& link = Open();
  sim_->SetTpReceiveMode(c.mode);
  Write(link, Message(0x07, 0x11, 0x30, Bytes(12, 0x77)));
  const auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::uint32_t{m->code}, c.code);
  EXPECT_EQ(m->address, 0x30);
  EXPECT_EQ(m->command, 0x07);
  EXPECT_EQ(m->subcommand, 0x11);
  // The abort that ends an ignored transfer may reach the node after the report reached the
  // host: they travel different ways.
  ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->tp_received().empty(); }, kWaitMs));
  EXPECT_EQ(sim_->tp_received().back().outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TpFailureTest,
    ::testing::Values(TpFailureCase{"Abort", TpReceiverPeer::Mode::kAbort,
                                    MakeCode(0, kThreadTpTx, kErrTpTransmit, kAbortByPeer),
                                    TpOutcome::kAbortedByNode},
                      TpFailureCase{"Ignore", TpReceiverPeer::Mode::kSilent,
                                    MakeCode(0, kThreadTpTx, kErrTpTransmit, kAbortTimeout),
                                    TpOutcome::kIgnored}),
    [](const ::testing::TestParamInfo<TpFailureCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(SimulatorTest, TpSender_RequestAnsweredWithAMultipacketMessage) {
  StartSim();
  auto& link = Open();
  Write(link, Message(0x07, 0x03, 0x90, {}));
  const auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::uint32_t{m->code}, 0u);
  EXPECT_EQ(m->address, 0x90);
  EXPECT_EQ(m->command, 0x07);
  EXPECT_EQ(m->subcommand, 0x03);
  Bytes expected;
  for (std::uint8_t i = 0; i < 18; ++i) expected.push_back(i);
  EXPECT_EQ(DataOf(*m), expected);
  ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->tp_sent().empty(); }, kWaitMs));
  EXPECT_EQ(sim_->tp_sent().back().outcome, TpOutcome::kComplete);
}

TEST_F(SimulatorTest, TpSender_AbortAndRefusalReachTheHostAsReports) {
  StartSim();
  auto& link = Open();
  sim_->SetTpSendAbort(true);
  sim_->TpSend(Bytes(20, 0x42));
  auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::uint32_t{m->code}, MakeCode(0, kThreadTpRx, kErrTpReceive, kAbortByPeer));
  EXPECT_EQ(m->address, 0x90);

  sim_->SetTpSendAbort(false);
  sim_->TpSend(Bytes(43, 0x42));  // one byte more than the library takes
  m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::uint32_t{m->code}, MakeCode(0, kThreadTpRx, kErrTpReceive, kAbortNoResources));
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->tp_sent().size() == 2; }, kWaitMs));
  EXPECT_EQ(sim_->tp_sent()[0].outcome, TpOutcome::kAbortedByNode);
  EXPECT_EQ(sim_->tp_sent()[1].outcome, TpOutcome::kAbortedByHost);
}

TEST_F(SimulatorTest, Logs_HoldEveryFrameOfTheBusAndTheSerialBytes) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zrccc-simlog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SimulatorOptions o;
  o.candump_path = (dir / "bus.log").string();
  o.pcap_path = (dir / "bus.pcap").string();
  o.capture_from_host_path = (dir / "from.bin").string();
  o.capture_to_host_path = (dir / "to.bin").string();
  StartSim(o);
  auto& link = Open();
  Write(link, Message(0x07, 0x01, 0x26, {0xAB}));
  ASSERT_TRUE(Read(link));
  ASSERT_TRUE(WaitBus(2));
  sim_->FlushLogs();
  std::ifstream log(o.candump_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" can0 18EF2600#0701AB"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" can0 18EF0026#0701AB"), std::string::npos) << lines[1];
  EXPECT_EQ(std::filesystem::file_size(o.pcap_path), 24u + 2 * 32u);
  const Bytes answer = ConverterPeer::Encode(sim_->TraceSince(1)[0].frame);
  EXPECT_EQ(std::filesystem::file_size(o.capture_to_host_path), answer.size());
  EXPECT_EQ(std::filesystem::file_size(o.capture_from_host_path), 18u);
  sim_.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(SimulatorTest, Device_ConverterOnASerialDevicePath) {
  PtyPair line;  // the master plays the library's side of the device
  ASSERT_TRUE(line.ok());
  SimulatorOptions o;
  o.device = line.slave_path();
  StartSim(o);
  const Bytes request = ConverterPeer::Encode(CanFrame::Make(0xEF, 0x26, 0x00, {0x07, 0x01}));
  ASSERT_TRUE(line.WriteMaster(request.data(), request.size()));
  const Bytes answer = ConverterPeer::Encode(CanFrame::Make(0xEF, 0x00, 0x26, {0x07, 0x01}));
  Bytes got(answer.size());
  EXPECT_EQ(line.ReadMasterExactly(got.data(), got.size(), kWaitMs), answer.size());
  EXPECT_EQ(got, answer);
  sim_.reset();
}

TEST_F(SimulatorTest, Start_RefusesWhatItCannotSetUp) {
  struct Case {
    const char* name;
    SimulatorOptions options;
  };
  SimulatorOptions no_device;
  no_device.device = "/dev/nonexistent-zrccc";
  SimulatorOptions odd_baud;
  odd_baud.device = "/dev/null";
  odd_baud.baud = 12345;
  SimulatorOptions ports;
  ports.ports = 5;
  SimulatorOptions log;
  log.candump_path = "/nonexistent-dir/bus.log";
  for (const Case& c : {Case{"no device", no_device}, Case{"baud", odd_baud}, Case{"ports", ports},
                        Case{"log", log}}) {
    Simulator sim(c.options);
    std::string error;
    EXPECT_FALSE(sim.Start(&error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST_F(SimulatorTest, Commands_TypedLinesSteerTheSimulator) {
  StartSim();
  auto& link = Open();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  struct Case {
    const char* line;
    bool keeps_running;
    const char* answer;
  };
  const Case cases[] = {
      {"inject 18EF0026#0701AB", true, "ok"},
      {"drop 1 to-host", true, "ok"},
      {"inject 18EF0026#0702", true, "ok"},
      {"inject 18EF0026#0703", true, "ok"},
      {"tp-receive hold x", true, "error"},
      {"delay 5 sideways", true, "error"},
      {"inject 2FFFFFFF#00", true, "error"},  // more than 29 bits
      {"tp-send 0102", true, "error"},        // too short for a transfer
      {"silent maybe", true, "error"},
      {"clear", true, "ok"},
      {"# a comment", true, ""},
      {"quit", false, "ok"},
  };
  // Faults and frames take effect in the order in which they were typed.
  for (const Case& c : cases) {
    std::rewind(out);
    EXPECT_EQ(cli::HandleSimCommand(*sim_, c.line, out), c.keeps_running) << c.line;
    std::fflush(out);
    char answer[256] = {};
    std::rewind(out);
    if (std::fgets(answer, sizeof answer, out) == nullptr) answer[0] = '\0';
    EXPECT_EQ(std::string(answer).rfind(c.answer, 0), 0u) << c.line << " -> " << answer;
    // Clear what was read so the next answer starts at the top.
    ASSERT_EQ(::ftruncate(::fileno(out), 0), 0);
  }
  std::fclose(out);
  auto m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subcommand, 0x01);
  m = Read(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subcommand, 0x03) << "the dropped frame came through";
}

}  // namespace
}  // namespace zrccc::tools
