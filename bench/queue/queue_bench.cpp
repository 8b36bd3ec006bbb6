// Throughput of MsgQueue: one thread writing and reading in turn (the cost of the copy and
// the lock), and a writer and a reader on two threads (the cost of the events as well).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/linux_platform.h"
#include "queue/msg_queue.h"

namespace zrccc {
namespace {

// Records of the CAN record's size; the ring matches the serial transmit queue (64 × 58).
constexpr std::uint32_t kRecordCount = 64;
constexpr std::uint32_t kMaxRecord = 58;

void BM_WriteThenRead(benchmark::State& state) {
  LinuxPlatform platform;
  MsgQueue queue(platform);
  queue.Init(kRecordCount, kMaxRecord);
  const auto length = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> record(length, 0x5A);
  std::vector<std::uint8_t> out(kMaxRecord + 512);
  std::uint32_t got = 0;
  for (auto _ : state) {
    if (queue.Write(record.data(), length, 0) != kQueueOk ||
        queue.Read(out.data(), static_cast<std::uint32_t>(out.size()), &got, 0) != kQueueOk) {
      state.SkipWithError("queue operation failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_WriteThenRead)->Arg(8)->Arg(58)->Arg(521);

void BM_WriterAndReaderThreads(benchmark::State& state) {
  LinuxPlatform platform;
  MsgQueue queue(platform);
  queue.Init(kRecordCount, kMaxRecord);
  constexpr std::uint32_t kLength = kMaxRecord;
  std::int64_t records = 0;
  for (auto _ : state) {
    constexpr int kBatch = 10'000;
    std::thread writer([&] {
      std::uint8_t record[kLength] = {};
      for (int i = 0; i < kBatch; ++i) {
        while (queue.Write(record, kLength, 1000) == kQueueTimeout) {
        }
      }
    });
    std::uint8_t out[kLength];
    std::uint32_t got = 0;
    for (int i = 0; i < kBatch; ++i) {
      while (queue.Read(out, kLength, &got, 1000) == kQueueTimeout) {
      }
    }
    writer.join();
    records += kBatch;
  }
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(records * kLength);
}
BENCHMARK(BM_WriterAndReaderThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zrccc
