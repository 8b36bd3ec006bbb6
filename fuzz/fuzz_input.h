#pragma once
/// FuzzInput: reads a fuzz input front to back as the values a target decodes from it. Past
/// the end every read returns 0 and empty() holds, so every input decodes to something.

#include <cstddef>
#include <cstdint>

namespace zrccc::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  /// Two bytes, least significant first.
  std::uint16_t U16() {
    const std::uint8_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

/// Two different fillers for the bytes of a buffer that a queue read did not deliver: a
/// target runs two copies of a state machine, one over each, and any difference between
/// them shows that something read past what was delivered.
inline std::uint8_t Garbage(int copy, std::size_t index) {
  const auto g = static_cast<std::uint8_t>(index * 131u + 17u);
  return copy == 0 ? g : static_cast<std::uint8_t>(~g);
}

}  // namespace zrccc::fuzz
