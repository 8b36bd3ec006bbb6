// One thread at a time, with the test standing in for the threads around it.

#include <gtest/gtest.h>

#include "host/conversions.h"
#include "serial/codec.h"
#include "tests/support/peer_link_fixture.h"
#include "tests/support/worker_rig.h"

namespace zrccc::testing {
namespace {

// Drives one worker thread at a time through a WorkerRig, with the test reading and writing the
// queues around it.
class Rig : public PeerLinkTest {
 protected:
  void SetUp() override {
    PeerLinkTest::SetUp();
    rig_ = std::make_unique<WorkerRig>(linux_);
  }
  // The rig is torn down before the base teardown, so its threads and queues are gone before the
  // base fixture's checks run.
  void TearDown() override {
    rig_.reset();
    PeerLinkTest::TearDown();
  }

  /// The record now in queue `q`, or a record of code 0xFFFFFFFF when there is none.
  CanRecord Take(std::uint32_t q, std::uint32_t timeout_ms = 1000, std::uint32_t* size = nullptr) {
    CanRecord r{};
    // The code 0xFFFFFFFF marks that no record was read.
    r.header.code.set(0xFFFFFFFFu);
    std::uint32_t length = 0;
    // A failed or timed-out read returns the marked record and leaves *size untouched.
    if (rig_->queue(q).Read(r.bytes(), sizeof r, &length, timeout_ms) != 0) return r;
    if (size != nullptr) *size = length;
    return r;
  }
  /// Fills queue `q` with 16-byte records until a write would wait.
  void Fill(std::uint32_t q) {
    CanRecord junk{};
    junk.header.sa = 0xEE;
    // Header-only records are written with a timeout of 0, so the first write that would wait
    // returns nonzero and ends the loop with the queue full.
    while (rig_->queue(q).Write(junk.bytes(), kCanRecordHeaderSize, 0) == 0) {
    }
  }
  // Unlike the host-message DataOf, this helper takes the record's length from its own header.
  static Bytes DataOf(const CanRecord& r) { return Bytes(r.data, r.data + r.header.length.get()); }

  std::unique_ptr<WorkerRig> rig_;
};

struct StopCase {
  const char* name;
  ThreadRoutine routine;
  std::uint32_t thread;
  // The serial threads need an open port before they start.
  bool needs_port;
};

// Makes gtest print the case by its name.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class RigStop : public Rig, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RigStop, StopEventEndsTheThreadWithoutAStatusRecord) {
  const StopCase& c = GetParam();
  if (c.needs_port) rig_->OpenPort(peer_.device_path());
  rig_->Start(c.routine);
  const auto start = Clock::now();
  // Stop must end the thread within a second, with its stopped code and without a status record.
  EXPECT_EQ(rig_->Stop(), StoppedCode(c.thread));  // k × 100,000,000
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(rig_->queue(kStatusQueue).Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Workers, RigStop,
    ::testing::Values(StopCase{"MainTransmit", MainTransmitThread, kThreadMainTx, false},
                      StopCase{"MainReceive", MainReceiveThread, kThreadMainRx, false},
                      StopCase{"SerialTransmit", SerialTransmitThread, kThreadSerialTx, true},
                      StopCase{"SerialReceive", SerialReceiveThread, kThreadSerialRx, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A host message is 9 header bytes plus its data. The record it becomes holds command, subcommand
// and data, so 6 data bytes give 8 record bytes and one frame, while 7 give 9 and go to the
// transport queue.
TEST_F(Rig, MainTransmitSplitsByFrameSize) {
  rig_->Start(MainTransmitThread);
  const auto six = Message(1, 2, 0x26, {1, 2, 3, 4, 5, 6});
  const auto seven = Message(1, 2, 0x26, {1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(rig_->queue(kHostTxQueue).Write(&six, 9 + 6, 100), 0u);
  ASSERT_EQ(rig_->queue(kHostTxQueue).Write(&seven, 9 + 7, 100), 0u);
  EXPECT_EQ(DataOf(Take(kSerialTxQueue)), (Bytes{1, 2, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(DataOf(Take(kTpTxQueue)), (Bytes{1, 2, 1, 2, 3, 4, 5, 6, 7}));
  // This checks that the 7-byte message was not also queued as a single frame.
  EXPECT_EQ(rig_->queue(kSerialTxQueue).Count(), 0u);
}

// With the transport queue full, the 102-byte record cannot be queued, so the thread gives up with
// the queue-write timeout code. Its status record is 58 bytes: a 16-byte header plus 42 data
// bytes, which are the command, the subcommand and the first 40 data bytes.
TEST_F(Rig, MainTransmitReportsALongMessageCutTo42Bytes) {
  Fill(kTpTxQueue);
  rig_->Start(MainTransmitThread);
  LongHostMessage m{};
  m.header.command = 0x31;
  m.header.subcommand = 0x32;
  m.header.address = 0x26;
  m.header.length.set(100);
  for (std::uint8_t i = 0; i < 100; ++i) m.data[i] = i;
  ASSERT_EQ(rig_->queue(kHostTxQueue).Write(m.bytes(), 9 + 100, 100), 0u);
  EXPECT_EQ(rig_->WaitExit(3000), 2'101'100'258u);
  std::uint32_t size = 0;
  const CanRecord status = Take(kStatusQueue, 100, &size);
  EXPECT_EQ(size, 58u);
  EXPECT_EQ(status.header.code.get(), 2'101'100'258u);
  Bytes expect{0x31, 0x32};
  for (std::uint8_t i = 0; i < 40; ++i) expect.push_back(i);
  EXPECT_EQ(DataOf(status), expect);
}

TEST_F(Rig, MainReceiveLeavesNoStatusWhenTheHostQueueIsClosed) {
  rig_->Start(MainReceiveThread);
  ASSERT_EQ(rig_->queue(kHostRxQueue).Close(), 0u);
  CanRecord r{};
  r.header.length.set(3);
  // The 19 bytes are a 16-byte header plus 3 data bytes.
  ASSERT_EQ(rig_->queue(kCanRxQueue).Write(r.bytes(), 19, 100), 0u);
  // With the host queue closed, the thread ends with this code and writes no status record.
  EXPECT_EQ(rig_->WaitExit(2000), 2'201'100'000u);
  EXPECT_EQ(rig_->queue(kStatusQueue).Count(), 0u);
}

// Records that wait together leave together: one port write, in queue order, each frame
// byte for byte as the codec makes it, stuffed ones included.
TEST_F(Rig, SerialTransmitWritesTheWaitingRecordsAsOneBurst) {
  // The rig is rebuilt on faulty_ so that the port writes can be counted.
  rig_ = std::make_unique<WorkerRig>(faulty_);
  rig_->OpenPort(peer_.device_path());
  constexpr int kRecords = 20;
  std::vector<Bytes> expected;
  Payload payload{};
  // Lengths cycle from 0 to 8, and every even data byte is 0x1E, the start byte, so most frames
  // need stuffing. Each expected frame comes from the codec, built from the same record.
  for (int i = 0; i < kRecords; ++i) {
    CanRecord r{};
    r.header.priority = 6;
    r.header.pf = 0xEF;
    r.header.ps = static_cast<std::uint8_t>(0x20 + i);
    r.header.sa = 0x1C;
    const std::uint8_t length = static_cast<std::uint8_t>(i % 9);
    r.header.length.set(length);
    for (std::uint8_t k = 0; k < length; ++k) {
      r.data[k] = static_cast<std::uint8_t>(k % 2 == 0 ? 0x1E : i + k);
    }
    ASSERT_EQ(rig_->queue(kSerialTxQueue).Write(r.bytes(), 16u + length, 0), 0u);
    PayloadFromRecord(r.header, r.data, payload);
    std::array<std::uint8_t, kMaxFrameSize> frame{};
    expected.emplace_back(frame.begin(), frame.begin() + EncodeFrame(payload, frame));
  }
  // All records are queued before the thread starts, so they are already waiting together when it
  // first reads.
  rig_->Start(SerialTransmitThread);
  for (int i = 0; i < kRecords; ++i) {
    const auto got = peer_.ReceiveFrame(2000);
    ASSERT_TRUE(got) << "frame " << i;
    EXPECT_EQ(got->bytes, expected[static_cast<std::size_t>(i)]) << "frame " << i;
  }
  EXPECT_EQ(faulty_.Calls(FaultyPlatform::Op::WriteSerial), 1u);
  // The peer threw away no bytes, so every frame decoded cleanly.
  EXPECT_EQ(peer_.discarded(), 0u);
}

TEST_F(Rig, SerialTransmitClosedQueueLeavesAHeaderOnlyStatus) {
  rig_->OpenPort(peer_.device_path());
  rig_->Start(SerialTransmitThread);
  ASSERT_EQ(rig_->queue(kSerialTxQueue).Close(), 0u);
  // Closing its queue ends the thread with this code and leaves a status record of the 16-byte
  // header alone.
  EXPECT_EQ(rig_->WaitExit(2000), 2'301'000'128u);
  std::uint32_t size = 0;
  const CanRecord status = Take(kStatusQueue, 100, &size);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(status.header.code.get(), 2'301'000'128u);
}

TEST_F(Rig, SerialReceiveRoutesTransportFramesToTheirQueues) {
  rig_->OpenPort(peer_.device_path());
  // The own address is 0x80, so both transport frames below are addressed to this node.
  rig_->SetAddress(0x80, 0xFF);
  rig_->Start(SerialReceiveThread);
  ASSERT_TRUE(
      peer_.SendFrame(CanFrame::Make(0xEC, 0x80, 0x33, {17, 1, 1, 0xFF, 0xFF, 0, 0xEF, 0})));
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEB, 0x80, 0x33, {1, 9, 9, 9, 9, 9, 9, 9})));
  // The TP.CM frame goes to the transport transmit control queue, tagged as received, with its
  // header and all 8 data bytes. The TP.DT frame goes to the transport receive queue, and nothing
  // reaches the CAN receive queue.
  const CanRecord cts = Take(kTpTxControlQueue);
  EXPECT_EQ(cts.header.code.get(), 0u);
  EXPECT_EQ(cts.header.tag.get(), kTagReceived);
  EXPECT_EQ(cts.header.pf, 0xEC);
  EXPECT_EQ(cts.header.ps, 0x80);
  EXPECT_EQ(cts.header.sa, 0x33);
  EXPECT_EQ(cts.header.priority, 6);
  EXPECT_EQ(DataOf(cts), (Bytes{17, 1, 1, 0xFF, 0xFF, 0, 0xEF, 0}));
  EXPECT_EQ(DataOf(Take(kTpRxQueue)), (Bytes{1, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(rig_->queue(kCanRxQueue).Count(), 0u);
}

TEST_F(Rig, SerialReceiveGivesUpAfterFourAttempts) {
  Fill(kCanRxQueue);
  rig_->OpenPort(peer_.device_path());
  rig_->Start(SerialReceiveThread);
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x00, 0x1C, {0x10, 0x02, 0xAA})));
  // Waiting for the frame event makes sure the frame was parsed before timing starts.
  ASSERT_EQ(linux_.WaitEvent(rig_->frame_event(), 2000).status, kWaitSignalled);
  const auto start = Clock::now();
  EXPECT_EQ(rig_->WaitExit(3000), 2'401'100'258u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));  // four waits of 250 ms
  // The frame that could not be queued comes back in the status record, with its source address
  // and data.
  const CanRecord status = Take(kStatusQueue, 100);
  EXPECT_EQ(status.header.code.get(), 2'401'100'258u);
  EXPECT_EQ(status.header.tag.get(), kTagReceived);
  EXPECT_EQ(status.header.sa, 0x1C);
  EXPECT_EQ(DataOf(status), (Bytes{0x10, 0x02, 0xAA}));
}

TEST_F(Rig, SerialReceiveAsksTheFilterAgainBeforeEveryAttempt) {
  Fill(kCanRxQueue);
  rig_->OpenPort(peer_.device_path());
  rig_->Start(SerialReceiveThread);
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xEF, 0x25, 0x1C, {0x10, 0x02})));
  ASSERT_EQ(linux_.WaitEvent(rig_->frame_event(), 2000).status, kWaitSignalled);
  // The first attempt waits on the full queue; the next one finds the frame filtered out.
  rig_->SetAddress(0x00, 0x00);
  // Still running after 1.5 s shows the thread did not give up: its next attempt dropped the frame
  // instead of waiting on the full queue.
  EXPECT_EQ(rig_->WaitExit(1500), kStillActive);
  ASSERT_EQ(rig_->queue(kCanRxQueue).Flush(), 0u);
  ASSERT_TRUE(peer_.SendFrame(CanFrame::Make(0xFE, 0x00, 0x1C, {0x20, 0x03})));
  EXPECT_EQ(DataOf(Take(kCanRxQueue)), (Bytes{0x20, 0x03}));
  // Only the PDU2 frame was queued, so the filtered frame was never written, not even after the
  // flush.
  EXPECT_EQ(rig_->queue(kCanRxQueue).Count(), 0u);
  EXPECT_EQ(rig_->queue(kStatusQueue).Count(), 0u);
}

}  // namespace
}  // namespace zrccc::testing
