#pragma once
/// PtyPair: a pseudo-terminal whose slave side stands in for the serial device and whose
/// master side plays the converter.
///
/// The constructor opens the master, unlocks the slave and puts the line in raw mode; check
/// `ok()` (and `error()`, an errno value) before use. The pair also holds a descriptor of
/// its own on the slave, so that the master never sees a hang-up while the code under test
/// closes and reopens the slave path; `CloseSlave` gives that descriptor up (after which the
/// master reads EIO once no one has the slave open). `CloseMaster` hangs up the line: reads
/// on the slave then fail with EIO.
///
/// The helpers below are for one thread at a time; the descriptors may be used directly
/// from any thread. The destructor closes whatever is still open.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zrccc::tools {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }

  /// Non-blocking read/write descriptor of the master side (wait in poll; a write may take
  /// only part of its bytes when the line is full); -1 once closed.
  int master_fd() const { return master_fd_; }
  /// Path of the slave device, e.g. /dev/pts/7.
  const std::string& slave_path() const { return slave_path_; }

  void CloseMaster();
  void CloseSlave();

  /// Writes all bytes to the master side, waiting up to `timeout_ms` for room; false on an
  /// error or when the time runs out.
  bool WriteMaster(const void* data, std::size_t length, int timeout_ms = 1000);
  /// Reads whatever the master side holds, waiting up to `timeout_ms` for the first byte.
  /// Returns the byte count, 0 when nothing came, -1 on an error (errno is set).
  long ReadMaster(void* buffer, std::size_t capacity, int timeout_ms);
  /// Reads until `length` bytes came or `timeout_ms` passed in total; returns the count.
  std::size_t ReadMasterExactly(void* buffer, std::size_t length, int timeout_ms);

 private:
  int master_fd_ = -1;
  int slave_fd_ = -1;
  int error_ = 0;
  std::string slave_path_;
};

}  // namespace zrccc::tools
