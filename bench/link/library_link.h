#pragma once
/// The side under test of every run: the exported class (the shipped shared library, through
/// <zrccc/zrccc.h> alone) with the threads it started, or the plain host's own descriptor on
/// the same device.
///
/// One thread uses a LibraryLink at a time; Open and Close block as ZRCCC_Open and
/// ZRCCC_Close do.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/seq_check.h"
#include "bench/link/runner.h"
#include "zrccc/zrccc.h"

namespace zrccc::bench {

class LibraryLink {
 public:
  LibraryLink() = default;
  ~LibraryLink() { Close(); }
  LibraryLink(const LibraryLink&) = delete;
  LibraryLink& operator=(const LibraryLink&) = delete;

  /// Opens the library on `device`; its threads are those that appeared during Open. False,
  /// after printing why, when ZRCCC_Open failed.
  bool Open(const std::string& device, unsigned long baud);
  /// Closes it if open; also done by the destructor.
  void Close();
  /// Only after Open.
  ZURIvaDozidevidOvero& link() { return *link_; }
  const std::vector<pid_t>& threads() const { return threads_; }
  /// The library's threads and the calling (host) thread.
  std::vector<pid_t> ReceivingThreads() const;

  /// `code` with its texts; `api`: a code a method returned, else one a report carried.
  std::string Describe(std::uint32_t code, bool api);
  /// Counts a watchdog report, printing the first few.
  void Report(const zrccc_host_comms_object& m, Integrity& counts);

 private:
  std::unique_ptr<ZURIvaDozidevidOvero> link_;  // made on the device Open is given
  std::vector<pid_t> threads_;
  bool open_ = false;
};

/// Opens the side under test on `device`: the library, or the plain host's own descriptor
/// (*host_fd, which the caller closes). False when the library did not open.
bool OpenSide(Side side, const std::string& device, unsigned long baud, LibraryLink& lib,
              int* host_fd);

/// Where the libzrccc the process loaded lives.
std::string LoadedLibrary();

}  // namespace zrccc::bench
