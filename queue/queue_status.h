#pragma once
/// The status codes of the bounded message queue, and what a thread makes of a failed queue
/// operation. Pure: no threads, no I/O.

#include <cstdint>

namespace zrccc {

inline constexpr std::uint32_t kQueueOk = 0;
inline constexpr std::uint32_t kQueueNoEvents = 6;
inline constexpr std::uint32_t kQueueTooLarge = 8;
inline constexpr std::uint32_t kQueueClosed = 128;
inline constexpr std::uint32_t kQueueAlreadyOpen = 183;
inline constexpr std::uint32_t kQueueTimeout = 258;
inline constexpr std::uint32_t kQueueWaitFailed = 0xFFFFFFFFu;

/// The outcome of a queue operation that a thread cannot go on from.
struct QueueFailure {
  bool failed = false;
  std::uint32_t detail = 0;  // detail of error 10 (read) or 11 (write)
};

/// Detail of error 10 for a failed read: 0 for a record too large, 128 for a closed queue,
/// the OS error for a failed wait.
inline QueueFailure ReadFailure(std::uint32_t status, std::uint32_t os_error) {
  switch (status) {
    case kQueueOk:
    case kQueueTimeout:
      return {};
    case kQueueTooLarge:
      return {true, 0};
    case kQueueClosed:
      return {true, 128};
    default:
      return {true, os_error};
  }
}

}  // namespace zrccc
