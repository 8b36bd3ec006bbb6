// Cuts the input into 14-byte payloads (the last one padded with zeros), encodes each, sends
// the frames back to back and checks that the parser delivers exactly those payloads, in
// order, and nothing else. The first six bytes also drive an identifier round trip.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "serial/codec.h"

namespace {

constexpr std::size_t kMaxFrames = 64;

void CheckIdentifier(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 6> raw{};
  std::copy_n(data, std::min(size, raw.size()), raw.begin());
  const zrccc::IdentifierFields fields{static_cast<std::uint8_t>(raw[0] & 7u),
                                       static_cast<std::uint8_t>(raw[1] & 1u),
                                       static_cast<std::uint8_t>(raw[2] & 1u),
                                       raw[3],
                                       raw[4],
                                       raw[5]};
  const zrccc::IdentifierField packed = zrccc::PackIdentifier(fields);
  ZRCCC_FUZZ_CHECK((packed[3] & 7u) == 0);
  ZRCCC_FUZZ_CHECK(zrccc::UnpackIdentifier(packed) == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckIdentifier(data, size);

  std::array<zrccc::Payload, kMaxFrames> sent{};
  std::array<std::uint8_t, kMaxFrames * zrccc::kMaxFrameSize> stream{};
  std::size_t frames = 0;
  std::size_t stream_size = 0;
  for (std::size_t offset = 0; offset < size && frames < kMaxFrames;
       offset += zrccc::kPayloadSize) {
    zrccc::Payload& p = sent[frames++];
    p.fill(0);
    std::copy_n(data + offset, std::min(zrccc::kPayloadSize, size - offset), p.begin());

    std::array<std::uint8_t, zrccc::kMaxFrameSize> frame{};
    const std::size_t n = zrccc::EncodeFrame(p, frame);
    ZRCCC_FUZZ_CHECK(n >= zrccc::kMinFrameSize && n <= zrccc::kMaxFrameSize);
    ZRCCC_FUZZ_CHECK(frame[0] == zrccc::kFrameDelimiter && frame[n - 1] == zrccc::kFrameDelimiter);
    // Between the delimiters every reserved byte is an escape or escaped.
    for (std::size_t k = 1; k + 1 < n; ++k) {
      if (frame[k] == zrccc::kFrameEscape) {
        ++k;
        ZRCCC_FUZZ_CHECK(k + 1 < n &&
                         (frame[k] == zrccc::kFrameEscape || frame[k] == zrccc::kFrameDelimiter));
      } else {
        ZRCCC_FUZZ_CHECK(frame[k] != zrccc::kFrameDelimiter);
      }
    }
    std::copy_n(frame.begin(), n, stream.begin() + static_cast<std::ptrdiff_t>(stream_size));
    stream_size += n;
  }

  zrccc::FrameParser parser;
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < stream_size; ++i) {
    const zrccc::FrameParser::Result r = parser.Feed(stream[i]);
    ZRCCC_FUZZ_CHECK(r != zrccc::FrameParser::Result::kDiscarded);
    if (r == zrccc::FrameParser::Result::kDelivered) {
      ZRCCC_FUZZ_CHECK(delivered < frames);
      ZRCCC_FUZZ_CHECK(parser.payload() == sent[delivered]);
      ++delivered;
    }
  }
  ZRCCC_FUZZ_CHECK(delivered == frames);
  return 0;
}
