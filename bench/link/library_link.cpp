/*
 * Wraps the exported class for the benchmark. Open builds it on the device, calls ZRCCC_Open and
 * keeps the ids of threads that appeared during that call, so their CPU time can be measured
 * later. Close calls ZRCCC_Close only after a successful Open. Describe and Report turn return
 * codes into texts through the class. OpenSide chooses between the library and a plain descriptor,
 * and LoadedLibrary finds which libzrccc.so the process mapped.
 */
#include "bench/link/library_link.h"

#include <link.h>

#include <cstdio>
#include <cstring>

#include "bench/link/probes.h"
#include "bench/link/traffic.h"

namespace zrccc::bench {
namespace {

constexpr unsigned char kTxQueueCount = 64;
constexpr unsigned char kRxQueueCount = 64;

}  // namespace

bool LibraryLink::Open(const std::string& device, unsigned long baud) {
  // Closes any earlier open link before make_unique replaces the object that owns it.
  Close();
  link_ = std::make_unique<ZURIvaDozidevidOvero>(device.c_str());
  const std::vector<pid_t> before = TaskIds();
  unsigned char own = 0, filter = 0;
  const std::uint32_t rc =
      link_->ZRCCC_Open(nullptr, baud, kTxQueueCount, kRxQueueCount, &own, &filter);
  // Set before rc is checked, so a failed Open still keeps the threads that appeared.
  threads_ = NewTasks(before, TaskIds());
  if (rc != 0) {
    std::fprintf(stderr, "ZRCCC_Open on %s failed: %s\n", device.c_str(),
                 Describe(rc, true).c_str());
    return false;
  }
  open_ = true;
  return true;
}

void LibraryLink::Close() {
  if (open_) link_->ZRCCC_Close();
  open_ = false;
}

std::vector<pid_t> LibraryLink::ReceivingThreads() const {
  std::vector<pid_t> all = threads_;
  all.push_back(ThreadId());
  return all;
}

std::string LibraryLink::Describe(std::uint32_t code, bool api) {
  zrccc_return_code_object texts{};
  // Passes 1 for a code a method returned and 0 for one a report carried.
  link_->ZRCCC_GetReturnCode(api ? 1 : 0, code, &texts);
  return std::to_string(code) + " (" + texts.thread_text + " | " + texts.error_text + " | " +
         texts.detail_text + ")";
}

void LibraryLink::Report(const zrccc_host_comms_object& m, Integrity& counts) {
  // Every report is counted, but only the first three are printed.
  if (++counts.reports <= 3) {
    std::fprintf(stderr, "  library report: %s\n", Describe(m.code, false).c_str());
  }
}

bool OpenSide(Side side, const std::string& device, unsigned long baud, LibraryLink& lib,
              int* host_fd) {
  if (side == Side::kLibrary) return lib.Open(device, baud);
  *host_fd = OpenDevice(device);
  return true;
}

std::string LoadedLibrary() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // Matches any mapped name containing the substring. Returning 1 stops dl_iterate_phdr at
        // the first match.
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libzrccc.so") != nullptr) {
          *static_cast<std::string*>(out) = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &found);
  return found.empty() ? "(libzrccc.so not loaded!)" : found;
}

}  // namespace zrccc::bench
