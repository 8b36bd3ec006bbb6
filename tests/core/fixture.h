#pragma once
// A converter stand-in on a pseudo-terminal, named by ZRCCC_COM1 for the library, and a check
// in teardown that nothing opened during the test is left behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/leak_check.h"
#include "tools/pty/pty_pair.h"

namespace zrccc::testing {

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRCCC_COM1", pty_.slave_path().c_str(), 1);
    counts_.Take();
  }
  void TearDown() override {
    CloseEverything();
    counts_.ExpectUnchanged();
  }
  /// Closes whatever the test opened; called before the leak check.
  virtual void CloseEverything() {}

  tools::PtyPair pty_;
  ResourceCounts counts_;
};

}  // namespace zrccc::testing
