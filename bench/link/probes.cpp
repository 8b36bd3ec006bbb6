/*
 * Reads per-thread figures from /proc/self/task. TaskIds returns sorted ids so that NewTasks can
 * take a set difference. UsageOf reads schedstat and status into fixed stack buffers and parses
 * numbers out of them.
 */
#include "bench/link/probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace zrccc::bench {
namespace {

/// Reads a small /proc file into `buffer`, NUL-terminated; false when it cannot be read.
bool ReadProc(const char* path, char* buffer, std::size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  // Keeps one byte free for the NUL and stops at end of file, on an error or when the buffer is
  // full. A longer file is cut short.
  while (done + 1 < capacity) {
    const ssize_t n = ::read(fd, buffer + done, capacity - 1 - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[done] = '\0';
  // An empty read counts as a failure, so the caller leaves its figure at zero.
  return done > 0;
}

std::uint64_t FieldAfter(const char* text, const char* name) {
  const char* at = std::strstr(text, name);
  // Yields 0 when the name is absent. strtoull parses the digits after the name and skips the
  // spaces between.
  return at == nullptr ? 0 : std::strtoull(at + std::strlen(name), nullptr, 10);
}

}  // namespace

pid_t ThreadId() {
  // The kernel thread id from SYS_gettid is the name used under /proc/self/task.
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::vector<pid_t> TaskIds() {
  std::vector<pid_t> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      // Skips "." and "..", whose names do not start with a digit.
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
        ids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
      }
    }
    ::closedir(dir);
  }
  // Sorting is required because NewTasks uses std::set_difference.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<pid_t> NewTasks(const std::vector<pid_t>& before, const std::vector<pid_t>& after) {
  std::vector<pid_t> fresh;
  // With before {10,11} and after {10,11,14,15}, fresh becomes {14,15}.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(fresh));
  return fresh;
}

ThreadUsage UsageOf(pid_t tid) {
  ThreadUsage u;
  char path[64];
  char text[2048];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
  // The first schedstat field is the time on a processor in ns. If the thread has ended, the read
  // fails and the field stays 0.
  if (ReadProc(path, text, sizeof text)) u.run_ns = std::strtoull(text, nullptr, 10);
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
  if (ReadProc(path, text, sizeof text)) {
    // "nonvoluntary_ctxt_switches" holds "voluntary_ctxt_switches": find the line start.
    u.switches = FieldAfter(text, "\nvoluntary_ctxt_switches:") +
                 FieldAfter(text, "\nnonvoluntary_ctxt_switches:");
  }
  return u;
}

ThreadUsage UsageOf(const std::vector<pid_t>& tids) {
  ThreadUsage sum;
  for (pid_t tid : tids) sum += UsageOf(tid);
  return sum;
}

}  // namespace zrccc::bench
