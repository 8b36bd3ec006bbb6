#pragma once
// PtyLineTest: a bare pseudo-terminal pair whose slave side (`device()`) the test hands to
// whatever it builds itself, the exported class or a core on a platform of its choosing, and
// a check in teardown that nothing opened during the test is left behind. Nobody plays the
// converter: the master side (`pty_`) is the test's to read or write.
// For a core opened for the test with a ConverterPeer on the line, use PeerLinkTest.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/leak_check.h"
#include "tools/pty/pty_pair.h"

namespace zrccc::testing {

class PtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override { counts_.Take(); }
  void TearDown() override {
    CloseEverything();
    counts_.ExpectUnchanged();
  }
  /// Closes whatever the test opened; called before the leak check.
  virtual void CloseEverything() {}

  /// The converter's device: the library's port "COM1:" opens it.
  const std::string& device() const { return pty_.slave_path(); }

  // In the base, so that the members of a derived fixture may take its device.
  tools::PtyPair pty_;
  ResourceCounts counts_;
};

}  // namespace zrccc::testing
