/*
 * Moves bytes over non-blocking descriptors: WriteAll retries writes and waits in poll when the
 * descriptor is full, and FrameSource::Next feeds buffered bytes one at a time to its parser,
 * reading and polling only when the buffer runs dry, until a payload arrives or the deadline
 * passes.
 */
#include "bench/link/traffic.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zrccc::bench {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, kReadWaitMs);
    } else if (!(n < 0 && errno == EINTR)) {
      // A zero-byte write or any error other than EAGAIN or EINTR gives false, with earlier bytes
      // already sent.
      return false;
    }
  }
  return true;
}

int OpenDevice(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

std::optional<Payload> FrameSource::Next(Clock::time_point deadline) {
  for (;;) {
    // Bytes left over from the last read go to the parser first, so a frame split across reads
    // still completes.
    while (pos_ < len_) {
      if (parser_.Feed(buffer_[pos_++]) == FrameParser::Result::kDelivered) {
        return parser_.payload();
      }
    }
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      continue;
    }
    // A read of zero bytes is not treated as failure: it falls through to the deadline check and
    // poll.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    // Rounding up means a deadline 0.4 ms away still polls for 1 ms instead of returning at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace zrccc::bench
