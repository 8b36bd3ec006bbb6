#pragma once
// The seed of a random test: ZRCCC_TEST_SEED when set, else a fresh one. Printed and recorded
// in the test's XML properties, so that a failure can be replayed with the same seed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace zrccc::testing {

inline std::uint32_t TestSeed() {
  static const std::uint32_t seed = [] {
    const char* env = std::getenv("ZRCCC_TEST_SEED");
    return env != nullptr && env[0] != '\0'
               ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 0))
               : std::random_device{}();
  }();
  return seed;
}

/// TestSeed, reported for the running test.
inline std::uint32_t ReportedTestSeed() {
  const std::uint32_t seed = TestSeed();
  std::cout << "random seed " << seed << " (replay with ZRCCC_TEST_SEED=" << seed << ")\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace zrccc::testing
