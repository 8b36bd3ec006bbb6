#pragma once
// A converter stand-in on a pseudo-terminal, named by ZRCCC_COM1 for the library, and a check
// in teardown that nothing opened during the test is left behind.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "tools/pty/pty_pair.h"

namespace zrccc::testing {

inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRCCC_COM1", pty_.slave_path().c_str(), 1);
    // ThreadSanitizer starts a background thread with the process's first new thread; start
    // one now so that it is counted before and after alike.
    std::thread([] {}).join();
    fds_before_ = CountEntries("/proc/self/fd");
    tasks_before_ = CountEntries("/proc/self/task");
  }
  void TearDown() override {
    CloseEverything();
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before_) << "file descriptors left open";
    EXPECT_EQ(CountEntries("/proc/self/task"), tasks_before_) << "threads left running";
  }
  /// Closes whatever the test opened; called before the leak check.
  virtual void CloseEverything() {}

  tools::PtyPair pty_;
  int fds_before_ = 0;
  int tasks_before_ = 0;
};

}  // namespace zrccc::testing
