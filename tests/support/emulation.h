#pragma once
// Whether the tests run under a user-mode emulator. A cross build's ctest sets
// ZRCCC_UNDER_EMULATION to the emulator's name for every test (tests/CMakeLists.txt); natively
// it is unset. A test asks only to leave out what the emulator cannot reproduce (a line rate
// its terminal layer does not translate, context switches of its own threads), and then says
// so with GTEST_SKIP and the reason; everything else it checks as natively.
// Header-only and portable: the Windows tests include it too.

#include <cstdlib>
#include <string>

namespace zrccc::testing {

/// The emulator's name, or empty when the tests run natively.
inline std::string Emulator() {
  const char* name = std::getenv("ZRCCC_UNDER_EMULATION");
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace zrccc::testing
