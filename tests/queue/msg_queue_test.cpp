#include "queue/msg_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/faulty_platform.h"
#include "platform/linux_platform.h"
#include "tests/support/test_seed.h"

namespace zrccc {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<std::uint8_t> Pattern(std::uint32_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7u);
  }
  return bytes;
}

class MsgQueueTest : public ::testing::Test {
 protected:
  // Writes a record that must fit at once.
  void Put(const std::vector<std::uint8_t>& record) {
    ASSERT_EQ(queue_.Write(record.data(), static_cast<std::uint32_t>(record.size()), 0), kQueueOk);
  }
  // Reads a record that must be there at once.
  std::vector<std::uint8_t> Take(std::uint32_t max_length = 4096) {
    std::vector<std::uint8_t> out(max_length);
    std::uint32_t got = 0xDEADBEEF;
    EXPECT_EQ(queue_.Read(out.data(), max_length, &got, 0), kQueueOk);
    out.resize(got <= max_length ? got : 0);
    return out;
  }

  LinuxPlatform platform_;
  MsgQueue queue_{platform_};
};

TEST_F(MsgQueueTest, Queue_RecordsComeOutInOrderWithTheirBytes) {
  ASSERT_EQ(queue_.Init(8, 58), kQueueOk);
  const std::vector<std::vector<std::uint8_t>> records = {
      Pattern(58, 1), Pattern(0, 0), Pattern(1, 9), Pattern(13, 200), Pattern(58, 77)};
  for (const auto& r : records) Put(r);
  EXPECT_EQ(queue_.Count(), records.size());
  for (const auto& r : records) EXPECT_EQ(Take(), r);
  EXPECT_EQ(queue_.Count(), 0u);
}

// Every start offset of a 20-byte ring, so the length word is split at each of its three
// inner boundaries and the data wraps at every point.
struct WrapCase {
  const char* name;
  std::uint32_t length;
};
class QueueWrapTest : public MsgQueueTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(QueueWrapTest, Queue_LengthWordSplitAcrossEnd) {
  constexpr std::uint32_t kCapacity = 1 * (16 + 4);
  const std::uint32_t length = GetParam().length;
  for (std::uint32_t offset = 0; offset < kCapacity; ++offset) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(queue_.Init(1, 16), kQueueOk);
    // Move both positions to `offset` with records of 4..19 bytes (word included); offsets
    // 1-3 are reached a lap later, with two records.
    const std::uint32_t target = (offset > 0 && offset < 4) ? offset + kCapacity : offset;
    std::uint32_t moved = 0;
    if (target > 19) {
      Put(Pattern(10 - 4, 0));
      Take();
      moved = 10;
    }
    if (target > moved) {
      Put(Pattern(target - moved - 4, 0));
      Take();
    }
    const auto record = Pattern(length, static_cast<std::uint8_t>(offset));
    Put(record);
    EXPECT_EQ(queue_.Count(), 1u);
    EXPECT_EQ(Take(), record);
    EXPECT_EQ(queue_.Count(), 0u);
    ASSERT_EQ(queue_.Close(), kQueueOk);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, QueueWrapTest,
                         ::testing::Values(WrapCase{"Empty", 0}, WrapCase{"One", 1},
                                           WrapCase{"Half", 8}, WrapCase{"Largest", 15}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MsgQueueTest, Queue_SixteenBy58RingTakesFifteenRecords) {
  ASSERT_EQ(queue_.Init(16, 58), kQueueOk);  // 992 bytes
  const auto record = Pattern(58, 3);
  for (int i = 0; i < 15; ++i) Put(record);
  // 62 bytes are free: a 58-byte record needs 63 with the byte that always stays free.
  EXPECT_EQ(queue_.Write(record.data(), 58, 0), kQueueTimeout);
  EXPECT_EQ(queue_.Count(), 15u);
  const auto smaller = Pattern(57, 4);
  Put(smaller);
  EXPECT_EQ(queue_.Write(nullptr, 0, 0), kQueueTimeout);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(Take(), record);
  EXPECT_EQ(Take(), smaller);
}

TEST_F(MsgQueueTest, Queue_FullWithZeroTimeoutReturnsAtOnce) {
  ASSERT_EQ(queue_.Init(1, 10), kQueueOk);
  Put(Pattern(9, 0));
  const auto start = Clock::now();
  EXPECT_EQ(queue_.Write("x", 1, 0), kQueueTimeout);
  EXPECT_LT(MsSince(start), 100);
}

TEST_F(MsgQueueTest, Queue_EmptyReadWaitsItsTimeOut) {
  ASSERT_EQ(queue_.Init(4, 10), kQueueOk);
  std::uint8_t buffer[10];
  std::uint32_t got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(queue_.Read(buffer, sizeof(buffer), &got, 60), kQueueTimeout);
  EXPECT_GE(MsSince(start), 60);
}

TEST_F(MsgQueueTest, Queue_BlockedReaderGetsTheNextRecord) {
  ASSERT_EQ(queue_.Init(4, 10), kQueueOk);
  std::uint32_t status = 0xFFFF;
  std::uint32_t got = 0;
  std::uint8_t buffer[10] = {};
  std::thread reader([&] { status = queue_.Read(buffer, sizeof(buffer), &got, 10'000); });
  const auto record = Pattern(10, 42);
  Put(record);
  reader.join();
  EXPECT_EQ(status, kQueueOk);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + got), record);
}

// A writer of a 50-byte record into a ring that a reader drains 10 bytes at a time, every
// 100 ms: each drain wakes the writer, which finds no room yet and waits again for its full
// 300 ms. It succeeds after about 600 ms, twice its time-out.
TEST_F(MsgQueueTest, Queue_TimeOutAppliesToEachWait) {
  ASSERT_EQ(queue_.Init(1, 100), kQueueOk);  // 104 bytes
  for (int i = 0; i < 10; ++i) Put(Pattern(6, static_cast<std::uint8_t>(i)));
  std::atomic<bool> writer_done{false};
  std::thread drainer([&] {
    std::uint8_t buffer[6];
    std::uint32_t got = 0;
    for (int i = 0; i < 10 && !writer_done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      queue_.Read(buffer, sizeof(buffer), &got, 0);
    }
  });
  const auto record = Pattern(50, 5);
  const auto start = Clock::now();
  const std::uint32_t status = queue_.Write(record.data(), 50, 300);
  const auto elapsed = MsSince(start);
  writer_done = true;
  drainer.join();
  EXPECT_EQ(status, kQueueOk);
  EXPECT_GE(elapsed, 300);
}

TEST_F(MsgQueueTest, Queue_RecordTooLargeForReaderStaysQueued) {
  ASSERT_EQ(queue_.Init(4, 40), kQueueOk);
  const auto big = Pattern(30, 11);
  const auto next = Pattern(3, 12);
  Put(big);
  Put(next);
  std::uint8_t small[10];
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint32_t got = 0;
    EXPECT_EQ(queue_.Read(small, sizeof(small), &got, 0), kQueueTooLarge);
    EXPECT_EQ(got, 30u);
    EXPECT_EQ(queue_.Count(), 2u);
  }
  EXPECT_EQ(Take(30), big);
  EXPECT_EQ(Take(), next);
}

TEST_F(MsgQueueTest, Queue_FlushDiscardsTheRecordNoReaderTakes) {
  ASSERT_EQ(queue_.Init(4, 40), kQueueOk);
  Put(Pattern(30, 0));
  std::uint8_t small[10];
  std::uint32_t got = 0;
  ASSERT_EQ(queue_.Read(small, sizeof(small), &got, 0), kQueueTooLarge);
  EXPECT_EQ(queue_.Flush(), kQueueOk);
  EXPECT_EQ(queue_.Count(), 0u);
  EXPECT_EQ(queue_.Read(small, sizeof(small), &got, 0), kQueueTimeout);
  // The flushed ring is whole again: four full records fit (4 × 44 = 176, one byte spare).
  ASSERT_EQ(queue_.Close(), kQueueOk);
  ASSERT_EQ(queue_.Init(4, 40), kQueueOk);
  Put(Pattern(40, 0));
  ASSERT_EQ(queue_.Flush(), kQueueOk);
  for (int i = 0; i < 3; ++i) Put(Pattern(40, static_cast<std::uint8_t>(i)));
  Put(Pattern(39, 9));
}

TEST_F(MsgQueueTest, Queue_CallsOnAClosedQueueReturn128) {
  std::uint8_t buffer[8];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "never opened" : "after close");
    std::uint32_t got = 77;
    EXPECT_TRUE(queue_.IsClosed());
    EXPECT_EQ(queue_.Write("abc", 3, 0), kQueueClosed);
    EXPECT_EQ(queue_.Read(buffer, sizeof(buffer), &got, 0), kQueueClosed);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(queue_.Flush(), kQueueClosed);
    EXPECT_EQ(queue_.Close(), kQueueClosed);
    EXPECT_EQ(queue_.Count(), 0u);
    ASSERT_EQ(queue_.Init(2, 8), kQueueOk);
    Put(Pattern(8, 0));
    ASSERT_EQ(queue_.Close(), kQueueOk);
  }
  // Reopening starts empty.
  ASSERT_EQ(queue_.Init(2, 8), kQueueOk);
  EXPECT_EQ(queue_.Count(), 0u);
  EXPECT_EQ(queue_.Read(buffer, sizeof(buffer), nullptr, 0), kQueueTimeout);
}

TEST_F(MsgQueueTest, Queue_InitOnOpenQueueReturns183AndChangesNothing) {
  ASSERT_EQ(queue_.Init(2, 8), kQueueOk);
  const auto record = Pattern(8, 5);
  Put(record);
  EXPECT_EQ(queue_.Init(100, 100), kQueueAlreadyOpen);
  EXPECT_EQ(queue_.Count(), 1u);
  EXPECT_EQ(Take(), record);
  // Still the 24-byte ring: one more 8-byte record fits, a second does not.
  Put(record);
  EXPECT_EQ(queue_.Write(record.data(), 8, 0), kQueueTimeout);
}

TEST_F(MsgQueueTest, Queue_ZeroRecordsMeansEveryWriteTimesOut) {
  ASSERT_EQ(queue_.Init(0, 58), kQueueOk);
  EXPECT_FALSE(queue_.IsClosed());
  EXPECT_EQ(queue_.Write(nullptr, 0, 0), kQueueTimeout);
  EXPECT_EQ(queue_.Write("abc", 3, 20), kQueueTimeout);
  std::uint8_t buffer[4];
  std::uint32_t got = 0;
  EXPECT_EQ(queue_.Read(buffer, sizeof(buffer), &got, 0), kQueueTimeout);
  EXPECT_EQ(queue_.Flush(), kQueueOk);
  EXPECT_EQ(queue_.Count(), 0u);
  EXPECT_EQ(queue_.Close(), kQueueOk);
}

// A length near 4 GiB must not wrap around into "fits" and overrun the ring.
TEST_F(MsgQueueTest, Queue_HugeLengthNeverFits) {
  ASSERT_EQ(queue_.Init(4, 16), kQueueOk);
  const std::uint8_t byte = 0;
  for (std::uint32_t length : {0xFFFFFFFFu, 0xFFFFFFFBu, 0xFFFFFFF0u}) {
    EXPECT_EQ(queue_.Write(&byte, length, 0), kQueueTimeout) << length;
  }
  EXPECT_EQ(queue_.Count(), 0u);
}

// A ring larger than 32 bits can count is refused rather than sized modulo 2^32.
TEST_F(MsgQueueTest, Queue_RingPast4GiBIsRefused) {
  struct Case {
    std::uint32_t records;
    std::uint32_t max_record;
  };
  for (const Case c : {Case{0x10000, 0x10000}, Case{2, 0xFFFFFFFF}, Case{0xFFFFFFFF, 0xFFFFFFFF}}) {
    EXPECT_EQ(queue_.Init(c.records, c.max_record), kQueueTooLarge);
    EXPECT_TRUE(queue_.IsClosed());
    EXPECT_EQ(queue_.Write("a", 1, 0), kQueueClosed);
  }
  EXPECT_EQ(queue_.Init(2, 8), kQueueOk);
}

// Writers each send numbered records of random length whose bytes sum to a value carried in
// the record; the reader checks that every writer's records arrive whole, once, in order.
TEST_F(MsgQueueTest, Queue_ManyWritersOneReaderKeepEveryRecord) {
  constexpr int kWriters = 4;
  constexpr std::uint32_t kPerWriter = 3000;
  constexpr std::uint32_t kMaxRecord = 40;
  ASSERT_EQ(queue_.Init(6, kMaxRecord), kQueueOk);  // small, so records wrap and writers wait
  const unsigned seed = testing::ReportedTestSeed();

  // Record: writer (1), sequence (4), checksum (2), filler (0..33).
  auto writer_body = [&](int id) {
    std::mt19937 random(seed + static_cast<unsigned>(id));
    std::uint8_t record[kMaxRecord];
    for (std::uint32_t seq = 0; seq < kPerWriter; ++seq) {
      const auto length = static_cast<std::uint32_t>(7 + random() % (kMaxRecord - 7 + 1));
      record[0] = static_cast<std::uint8_t>(id);
      for (int b = 0; b < 4; ++b) record[1 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
      std::uint32_t sum = 0;
      for (std::uint32_t i = 7; i < length; ++i) {
        record[i] = static_cast<std::uint8_t>(random());
        sum += record[i];
      }
      record[5] = static_cast<std::uint8_t>(sum);
      record[6] = static_cast<std::uint8_t>(sum >> 8);
      std::uint32_t status;
      while ((status = queue_.Write(record, length, 50)) == kQueueTimeout) {
      }
      ASSERT_EQ(status, kQueueOk);
    }
  };
  std::vector<std::thread> writers;
  for (int id = 0; id < kWriters; ++id) writers.emplace_back(writer_body, id);

  std::uint32_t next_seq[kWriters] = {};
  std::uint32_t received = 0;
  std::uint8_t buffer[kMaxRecord];
  while (received < kWriters * kPerWriter) {
    std::uint32_t length = 0;
    const std::uint32_t status = queue_.Read(buffer, sizeof(buffer), &length, 5000);
    ASSERT_EQ(status, kQueueOk) << "after " << received << " records";
    ASSERT_GE(length, 7u);
    const int id = buffer[0];
    ASSERT_LT(id, kWriters);
    std::uint32_t seq = 0;
    for (int b = 0; b < 4; ++b) seq |= static_cast<std::uint32_t>(buffer[1 + b]) << (8 * b);
    ASSERT_EQ(seq, next_seq[id]) << "writer " << id;
    std::uint32_t sum = 0;
    for (std::uint32_t i = 7; i < length; ++i) sum += buffer[i];
    ASSERT_EQ(sum & 0xFFFFu, buffer[5] | (buffer[6] << 8u)) << "writer " << id << " seq " << seq;
    ++next_seq[id];
    ++received;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(queue_.Count(), 0u);
}

// A queue on a FaultyPlatform that reports each wait as it starts, so a test can act on a
// caller that is known to be waiting.
class QueueWaitTest : public ::testing::Test {
 protected:
  QueueWaitTest() {
    for (const auto op : {FaultyPlatform::Op::WaitEvent, FaultyPlatform::Op::WaitAny}) {
      faulty_.FailWhen(
          op,
          [this](const FaultyPlatform::Call&) {
            std::lock_guard<std::mutex> hold(mutex_);
            ++waits_;
            changed_.notify_all();
            return false;
          },
          0);
    }
  }
  void AwaitWaits(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    ASSERT_TRUE(changed_.wait_for(hold, std::chrono::seconds(10), [&] { return waits_ >= n; }));
  }
  void ResetWaits() {
    std::lock_guard<std::mutex> hold(mutex_);
    waits_ = 0;
  }
  int Waits() {
    std::lock_guard<std::mutex> hold(mutex_);
    return waits_;
  }

  LinuxPlatform linux_;
  FaultyPlatform faulty_{linux_};
  MsgQueue queue_{faulty_};
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
};

// Close wakes every blocked caller, readers and writers, and each returns 128 at once rather
// than waiting out its time; none touches the freed ring.
TEST_F(QueueWaitTest, Queue_CloseWakesEveryBlockedCallerWithClosed) {
  constexpr std::uint32_t kTimeoutMs = 10'000;
  constexpr int kCallers = 3;
  for (const bool writers : {false, true}) {
    SCOPED_TRACE(writers ? "writers" : "readers");
    ResetWaits();
    ASSERT_EQ(queue_.Init(1, 10), kQueueOk);
    std::uint8_t record[9] = {1, 2, 3};
    if (writers) {
      ASSERT_EQ(queue_.Write(record, sizeof(record), 0), kQueueOk);
    }
    std::uint32_t status[kCallers] = {0xFFFF, 0xFFFF, 0xFFFF};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        std::uint8_t buffer[9];
        std::uint32_t got = 7;
        status[i] = writers ? queue_.Write(record, sizeof(record), kTimeoutMs)
                            : queue_.Read(buffer, sizeof(buffer), &got, kTimeoutMs);
        if (!writers) {
          EXPECT_EQ(got, 0u);
        }
      });
    }
    AwaitWaits(kCallers);
    const auto closed_at = Clock::now();
    ASSERT_EQ(queue_.Close(), kQueueOk);
    for (auto& c : callers) c.join();
    for (std::uint32_t s : status) EXPECT_EQ(s, kQueueClosed);
    EXPECT_LT(MsSince(closed_at), 5000);
  }
}

TEST_F(QueueWaitTest, Queue_FlushWakesABlockedWriter) {
  ASSERT_EQ(queue_.Init(1, 10), kQueueOk);
  const auto old_record = Pattern(9, 0);
  const auto new_record = Pattern(9, 1);
  ASSERT_EQ(queue_.Write(old_record.data(), 9, 0), kQueueOk);
  std::uint32_t status = 0xFFFF;
  std::thread writer([&] { status = queue_.Write(new_record.data(), 9, 10'000); });
  AwaitWaits(1);
  const auto start = Clock::now();
  ASSERT_EQ(queue_.Flush(), kQueueOk);
  writer.join();
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(status, kQueueOk);
  std::uint8_t out[10];
  std::uint32_t got = 0;
  ASSERT_EQ(queue_.Read(out, sizeof(out), &got, 0), kQueueOk);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + got), new_record);
}

// A caller that times out sets the other event, so a caller of the other kind that may
// have lost its wake-up to it tests again. Both wait at once on an empty ring that a 20-byte
// record never fits; the long waiter's second wait shows that it was woken.
TEST_F(QueueWaitTest, Queue_TimeOutWakesAWaiterOfTheOtherKind) {
  constexpr std::uint32_t kLongMs = 1000;
  std::uint8_t big[20] = {};
  std::uint8_t out[20];
  std::uint32_t got = 0;
  for (const bool long_writer : {false, true}) {
    SCOPED_TRACE(long_writer ? "reader times out, writer woken" : "writer times out, reader woken");
    // Init resets the events, so no wake-up is left over from the previous round.
    ASSERT_EQ(queue_.Init(1, 10), kQueueOk);  // 14 bytes
    ResetWaits();
    std::uint32_t status = 0xFFFF;
    std::thread waiter([&] {
      std::uint32_t length = 0;
      status = long_writer ? queue_.Write(big, sizeof(big), kLongMs)
                           : queue_.Read(out, sizeof(out), &length, kLongMs);
    });
    AwaitWaits(1);
    if (long_writer) {
      EXPECT_EQ(queue_.Read(out, sizeof(out), &got, 10), kQueueTimeout);
    } else {
      EXPECT_EQ(queue_.Write(big, sizeof(big), 10), kQueueTimeout);
    }
    AwaitWaits(3);
    if (!long_writer) {
      ASSERT_EQ(queue_.Write(big, 4, 0), kQueueOk);  // ends the reader early
    }
    waiter.join();
    EXPECT_EQ(status, long_writer ? kQueueTimeout : kQueueOk);
    ASSERT_EQ(queue_.Close(), kQueueOk);
  }
}

// Hand-over without wake-ups: records written while nobody waits set no event, and a reader
// that finds records takes them without one; only a caller that waits is woken.
TEST_F(QueueWaitTest, Queue_OnlyWaitingCallersAreWoken) {
  ASSERT_EQ(queue_.Init(8, 10), kQueueOk);
  const auto record = Pattern(10, 3);
  std::uint8_t out[10];
  std::uint32_t got = 0;
  const auto sets = [&] { return faulty_.Calls(FaultyPlatform::Op::SetEvent); };
  const std::uint64_t before = sets();
  for (int i = 0; i < 7; ++i) ASSERT_EQ(queue_.Write(record.data(), 10, 0), kQueueOk);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(queue_.Read(out, sizeof out, &got, 0), kQueueOk);
  EXPECT_EQ(sets(), before) << "no caller waited, so no event needed setting";

  ResetWaits();
  std::uint32_t status = 0xFFFF;
  std::thread reader([&] {
    std::uint32_t length = 0;
    status = queue_.Read(out, sizeof out, &length, 10'000);
  });
  AwaitWaits(1);
  ASSERT_EQ(queue_.Write(record.data(), 10, 0), kQueueOk);
  reader.join();
  EXPECT_EQ(status, kQueueOk);
  EXPECT_EQ(sets(), before + 1) << "the waiting reader is woken once";
  ASSERT_EQ(queue_.Close(), kQueueOk);
}

// A reader given wake targets returns 258 as soon as one is signalled, long before its own
// time-out, and leaves the target set; records still come first.
TEST_F(QueueWaitTest, Queue_WakeTargetCutsAReadShort) {
  ASSERT_EQ(queue_.Init(4, 10), kQueueOk);
  EventHandle stop = nullptr;
  ASSERT_EQ(linux_.CreateEvent(true, false, &stop), 0u);
  const WaitTarget wake[] = {{stop, nullptr}};
  std::uint8_t out[10];
  std::uint32_t got = 0;
  std::uint32_t status = 0xFFFF;
  ResetWaits();
  std::thread reader(
      [&] { status = queue_.Read(out, sizeof out, &got, kInfiniteWait, nullptr, wake); });
  AwaitWaits(1);
  const auto start = Clock::now();
  ASSERT_EQ(linux_.SetEvent(stop), 0u);
  reader.join();
  EXPECT_EQ(status, kQueueTimeout);
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(linux_.WaitEvent(stop, 0).status, kWaitSignalled);
  const auto record = Pattern(5, 1);
  ASSERT_EQ(queue_.Write(record.data(), 5, 0), kQueueOk);
  EXPECT_EQ(queue_.Read(out, sizeof out, &got, kInfiniteWait, nullptr, wake), kQueueOk);
  EXPECT_EQ(got, 5u);
  ASSERT_EQ(queue_.Close(), kQueueOk);
  linux_.CloseEvent(stop);
}

TEST(QueueFaultTest, Queue_FailedWaitReturnsTheOsError) {
  constexpr OsError kError = 5;  // EIO
  LinuxPlatform linux_platform;
  FaultyPlatform faulty(linux_platform);
  MsgQueue queue(faulty);
  ASSERT_EQ(queue.Init(1, 10), kQueueOk);
  std::uint8_t record[10] = {};
  std::uint32_t got = 0;
  OsError error = 0;

  faulty.FailNth(FaultyPlatform::Op::WaitEvent, 1, kError);
  EXPECT_EQ(queue.Read(record, sizeof(record), &got, 1000, &error), kQueueWaitFailed);
  EXPECT_EQ(error, kError);

  ASSERT_EQ(queue.Write(record, 9, 0), kQueueOk);
  error = 0;
  faulty.FailNth(FaultyPlatform::Op::WaitEvent, 1, kError);
  EXPECT_EQ(queue.Write(record, 9, 1000, &error), kQueueWaitFailed);
  EXPECT_EQ(error, kError);

  faulty.FailNth(FaultyPlatform::Op::WaitEvent, 1, kError);
  EXPECT_EQ(queue.Write(record, 9, 1000), kQueueWaitFailed);  // no error pointer

  // The lock was released on the way out: the queue still works.
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_EQ(queue.Read(record, sizeof(record), &got, 0), kQueueOk);
  EXPECT_EQ(got, 9u);
}

// The constructor cannot report a failure; Init creates what it could not, or fails.
TEST(QueueFaultTest, Queue_InitCreatesWhatConstructionCouldNot) {
  using Op = FaultyPlatform::Op;
  struct Case {
    const char* name;
    Op op;
    std::vector<int> failing;  // numbers of the calls of `op` that fail, counted from 1
    std::uint32_t first_init;
  };
  // The constructor makes CreateLock call 1 and CreateEvent calls 1 and 2; Init's own
  // attempts follow.
  const Case cases[] = {
      {"data event in constructor", Op::CreateEvent, {1}, kQueueOk},
      {"space event in constructor", Op::CreateEvent, {2}, kQueueOk},
      {"both events, twice", Op::CreateEvent, {1, 2, 3, 4}, kQueueNoEvents},
      {"one event, twice", Op::CreateEvent, {2, 3}, kQueueNoEvents},
      {"lock in constructor", Op::CreateLock, {1}, kQueueOk},
      {"lock, twice", Op::CreateLock, {1, 2}, kQueueNoEvents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxPlatform linux_platform;
    FaultyPlatform faulty(linux_platform);
    for (int nth : c.failing) faulty.FailNth(c.op, nth, 12 /* ENOMEM */);
    MsgQueue queue(faulty);
    EXPECT_EQ(queue.Init(2, 8), c.first_init);
    if (c.first_init != kQueueOk) {
      EXPECT_TRUE(queue.IsClosed());
      EXPECT_EQ(queue.Write("a", 1, 0), kQueueClosed);
      EXPECT_EQ(queue.Count(), 0u);
      // The failures were one-off: a later Init succeeds.
      ASSERT_EQ(queue.Init(2, 8), kQueueOk);
    }
    ASSERT_EQ(queue.Write("abc", 3, 0), kQueueOk);
    std::uint8_t out[8];
    std::uint32_t got = 0;
    EXPECT_EQ(queue.Read(out, sizeof(out), &got, 0), kQueueOk);
    EXPECT_EQ(got, 3u);
    // The events work: a blocked read is answered by the time-out path, not a hang.
    EXPECT_EQ(queue.Read(out, sizeof(out), &got, 10), kQueueTimeout);
  }
}

}  // namespace
}  // namespace zrccc
