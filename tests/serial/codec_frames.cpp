// Command-line face of the codec for the cross-check against an independent implementation.
//
//   codec_frames encode   each input line: one 14-byte payload as 28 hex digits;
//                         each output line: its frame in hex
//   codec_frames parse    each input line: a byte stream in hex, fed to a fresh parser;
//                         each output line: the parser's results for it, space-separated,
//                         "D" + payload hex for a delivered frame, "X" for a discarded one,
//                         "-" when there were none
//
// Exit status 2 on bad usage or malformed input.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serial/codec.h"

namespace {

std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    int nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else if (c == ' ' || c == '\r' || c == '\t') {
      continue;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

int Encode() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto bytes = FromHex(line);
    if (!bytes || bytes->size() != zrccc::kPayloadSize) {
      std::cerr << "not a 14-byte payload: " << line << "\n";
      return 2;
    }
    zrccc::Payload payload{};
    std::copy(bytes->begin(), bytes->end(), payload.begin());
    std::array<std::uint8_t, zrccc::kMaxFrameSize> frame{};
    const std::size_t n = zrccc::EncodeFrame(payload, frame);
    std::cout << ToHex(std::span(frame).first(n)) << "\n";
  }
  return 0;
}

int Parse() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto bytes = FromHex(line);
    if (!bytes) {
      std::cerr << "not hex: " << line << "\n";
      return 2;
    }
    zrccc::FrameParser parser;
    std::string results;
    for (const std::uint8_t b : *bytes) {
      switch (parser.Feed(b)) {
        case zrccc::FrameParser::Result::kNone:
          continue;
        case zrccc::FrameParser::Result::kDelivered:
          results += (results.empty() ? "D" : " D") + ToHex(parser.payload());
          break;
        case zrccc::FrameParser::Result::kDiscarded:
          results += results.empty() ? "X" : " X";
          break;
      }
    }
    std::cout << (results.empty() ? "-" : results) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "encode") return Encode();
  if (mode == "parse") return Parse();
  std::cerr << "usage: codec_frames encode|parse < lines of hex\n";
  return 2;
}
