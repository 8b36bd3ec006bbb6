// Cost of the serial frame codec per frame: encoding, and parsing a stream byte by byte as
// the serial receive thread does. Payloads with bytes to stuff are the expensive case.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "serial/codec.h"

namespace zrccc {
namespace {

Payload MakePayload(bool stuffed) {
  Payload p{0xC7, 0x79, 0x30, 0x00, 0x80, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  if (stuffed) {
    for (std::size_t i = 6; i < p.size(); ++i) p[i] = (i % 2) ? kFrameDelimiter : kFrameEscape;
  }
  return p;
}

void BM_EncodeFrame(benchmark::State& state) {
  const Payload payload = MakePayload(state.range(0) != 0);
  std::array<std::uint8_t, kMaxFrameSize> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeFrame(payload, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(1)->ArgName("stuffed");

void BM_ParseStream(benchmark::State& state) {
  // 64 frames back to back, parsed byte by byte.
  std::vector<std::uint8_t> stream;
  std::array<std::uint8_t, kMaxFrameSize> frame{};
  for (int i = 0; i < 64; ++i) {
    Payload p = MakePayload(state.range(0) != 0);
    p[6] = static_cast<std::uint8_t>(i);
    const std::size_t n = EncodeFrame(p, frame);
    stream.insert(stream.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  }
  FrameParser parser;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    for (std::uint8_t byte : stream) {
      if (parser.Feed(byte) == FrameParser::Result::kDelivered) ++delivered;
    }
  }
  if (delivered != state.iterations() * 64) state.SkipWithError("frames were lost");
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ParseStream)->Arg(0)->Arg(1)->ArgName("stuffed");

}  // namespace
}  // namespace zrccc
