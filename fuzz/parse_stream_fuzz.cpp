// Feeds an arbitrary byte stream to the receive parser. Every payload it delivers must be the
// canonical encoding of that payload: the last bytes fed are exactly the frame the encoder
// makes of it (escapes are never optional and the CRC fixes the rest), and that frame parses
// back on its own to the same payload.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "serial/codec.h"

namespace {

using zrccc::FrameParser;

void CheckRecordMapping(const zrccc::Payload& payload) {
  zrccc::CanRecord record{};
  if (!zrccc::RecordFromPayload(payload, record)) {
    ZRCCC_FUZZ_CHECK(payload[5] > zrccc::kMaxFrameData);
    return;
  }
  ZRCCC_FUZZ_CHECK(record.header.length.get() == payload[5]);
  zrccc::Payload back = payload;
  zrccc::PayloadFromRecord(record.header, record.data, back);
  ZRCCC_FUZZ_CHECK(std::equal(payload.begin(), payload.begin() + 3, back.begin()));
  ZRCCC_FUZZ_CHECK(back[3] == (payload[3] & 0xF8));  // the identifier's three spare bits
  ZRCCC_FUZZ_CHECK(back[4] == zrccc::kPayloadMarker);
  ZRCCC_FUZZ_CHECK(std::equal(payload.begin() + 5, payload.end(), back.begin() + 5));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameParser parser;
  for (std::size_t i = 0; i < size; ++i) {
    const FrameParser::Result result = parser.Feed(data[i]);
    ZRCCC_FUZZ_CHECK(result != FrameParser::Result::kDiscarded ||
                     parser.state() == FrameParser::State::kHunt);
    if (result != FrameParser::Result::kDelivered) continue;
    ZRCCC_FUZZ_CHECK(parser.state() == FrameParser::State::kHunt);

    const zrccc::Payload payload = parser.payload();
    std::array<std::uint8_t, zrccc::kMaxFrameSize> frame{};
    const std::size_t n = zrccc::EncodeFrame(payload, frame);
    ZRCCC_FUZZ_CHECK(n >= zrccc::kMinFrameSize && n <= zrccc::kMaxFrameSize);
    ZRCCC_FUZZ_CHECK(i + 1 >= n);
    ZRCCC_FUZZ_CHECK(std::equal(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n),
                                data + (i + 1 - n)));

    FrameParser again;
    for (std::size_t k = 0; k < n; ++k) {
      const FrameParser::Result r = again.Feed(frame[k]);
      ZRCCC_FUZZ_CHECK(r ==
                       (k + 1 == n ? FrameParser::Result::kDelivered : FrameParser::Result::kNone));
    }
    ZRCCC_FUZZ_CHECK(again.payload() == payload);
    CheckRecordMapping(payload);
  }
  return 0;
}
