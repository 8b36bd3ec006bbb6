#include "queue/msg_queue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace zrccc {

namespace {

// Every record is preceded by its data length as a little-endian u32.
constexpr std::uint32_t kLengthWordSize = 4;
// A record fits only while one byte stays free beyond it, so a full ring never looks empty.
constexpr std::uint64_t kKeepFree = 1;

void EncodeLength(std::uint32_t n, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(n);
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 24);
}

std::uint32_t DecodeLength(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

}  // namespace

MsgQueue::MsgQueue(Platform& platform) : platform_(platform) {
  // A failure here leaves a null handle; Init retries the events and the lock, and refuses
  // to open without them.
  if (platform_.CreateLock(&lock_) != 0) lock_ = nullptr;
  if (platform_.CreateEvent(false, false, &data_event_) != 0) data_event_ = nullptr;
  if (platform_.CreateEvent(false, false, &space_event_) != 0) space_event_ = nullptr;
}

MsgQueue::~MsgQueue() {
  if (!IsClosed()) Close();
  if (lock_ != nullptr) platform_.DeleteLock(lock_);
  if (data_event_ != nullptr) platform_.CloseEvent(data_event_);
  if (space_event_ != nullptr) platform_.CloseEvent(space_event_);
}

std::uint32_t MsgQueue::Init(std::uint32_t record_count, std::uint32_t max_record) {
  if (!IsClosed()) return kQueueAlreadyOpen;
  if (lock_ == nullptr && platform_.CreateLock(&lock_) != 0) {
    lock_ = nullptr;
    return kQueueNoEvents;
  }

  LockGuard guard(platform_, lock_);
  // Two racing Init calls both pass the unlocked test; only the first may size the ring.
  if (!IsClosed()) return kQueueAlreadyOpen;

  // Sized in 64 bits: a product past 4 GiB must fail, not wrap to a small ring.
  const std::uint64_t wanted =
      static_cast<std::uint64_t>(record_count) * (static_cast<std::uint64_t>(max_record) + 4);

  read_pos_ = 0;
  write_pos_ = 0;
  count_ = 0;
  capacity_ = 0;
  free_ = 0;

  for (EventHandle* event : {&data_event_, &space_event_}) {
    if (*event != nullptr) {
      platform_.ResetEvent(*event);
    } else if (platform_.CreateEvent(false, false, event) != 0) {
      *event = nullptr;
    }
  }
  if (data_event_ == nullptr || space_event_ == nullptr) {
    CloseLocked();
    return kQueueNoEvents;
  }

  if (wanted > UINT32_MAX) {
    CloseLocked();
    return kQueueTooLarge;
  }
  capacity_ = static_cast<std::uint32_t>(wanted);
  free_ = capacity_;
  // A ring of zero bytes stays null: nothing ever fits it, so nothing ever touches it.
  if (capacity_ > 0) {
    buffer_ = new (std::nothrow) std::uint8_t[capacity_];
    if (buffer_ == nullptr) {
      CloseLocked();
      return kQueueTooLarge;
    }
  }
  // Opened last, so a caller that sees the queue open without the lock finds a ring there.
  closed_.store(false, std::memory_order_release);
  return kQueueOk;
}

WaitResult MsgQueue::Wait(EventHandle event, std::uint32_t timeout_ms,
                          std::span<const WaitTarget> wake) {
  if (wake.empty()) return platform_.WaitEvent(event, timeout_ms);
  std::array<WaitTarget, kMaxWaitTargets> targets{};
  const std::size_t count = std::min(wake.size(), targets.size() - 1);
  targets[0].event = event;
  std::copy_n(wake.begin(), count, targets.begin() + 1);
  WaitResult r = platform_.WaitAny(std::span(targets.data(), count + 1), timeout_ms);
  // A wake target cuts the wait short like a time-out; it is left as it is.
  if (r.status == kWaitSignalled && r.index != 0) r.status = kWaitTimeout;
  return r;
}

std::uint32_t MsgQueue::AwaitTurnLocked(Side side, std::uint32_t timeout_ms, OsError* error,
                                        std::span<const WaitTarget> wake) {
  const bool reader = side == Side::kReader;
  std::uint32_t& waiting = reader ? readers_waiting_ : writers_waiting_;
  ++waiting;
  platform_.LeaveLock(lock_);
  const WaitResult woken = Wait(reader ? data_event_ : space_event_, timeout_ms, wake);
  platform_.EnterLock(lock_);
  --waiting;
  if (IsClosed()) return ClosedWhileWaiting();
  if (woken.status == kWaitTimeout) {
    // Pass the turn on: a caller on the other side may be waiting for a wake-up this one
    // consumed.
    const bool other_waits = (reader ? writers_waiting_ : readers_waiting_) > 0;
    platform_.LeaveLock(lock_);
    Signal(!reader && other_waits, reader && other_waits);
    return kQueueTimeout;
  }
  if (woken.status != kWaitSignalled) {
    platform_.LeaveLock(lock_);
    if (error != nullptr) *error = woken.error;
    return kQueueWaitFailed;
  }
  return kQueueOk;
}

std::uint32_t MsgQueue::ClosedWhileWaiting() {
  // Close set each event once; every waiter it wakes wakes the next, so all of them return.
  const bool wake_reader = readers_waiting_ > 0;
  const bool wake_writer = writers_waiting_ > 0;
  platform_.LeaveLock(lock_);
  Signal(wake_reader, wake_writer);
  return kQueueClosed;
}

void MsgQueue::Signal(bool data, bool space) {
  if (data) platform_.SetEvent(data_event_);
  if (space) platform_.SetEvent(space_event_);
}

std::uint32_t MsgQueue::Write(const void* data, std::uint32_t length, std::uint32_t timeout_ms,
                              OsError* error, std::span<const WaitTarget> wake) {
  if (IsClosed()) return kQueueClosed;
  // 64-bit so that a length near 4 GiB cannot wrap into "fits".
  const std::uint64_t needed = static_cast<std::uint64_t>(length) + kLengthWordSize + kKeepFree;

  platform_.EnterLock(lock_);
  while (free_ < needed) {
    if (const std::uint32_t r = AwaitTurnLocked(Side::kWriter, timeout_ms, error, wake);
        r != kQueueOk) {
      return r;
    }
  }
  // Unreachable while Close empties `free_`, but the ring must never be touched once freed.
  if (IsClosed()) {
    platform_.LeaveLock(lock_);
    return kQueueClosed;
  }

  std::uint8_t word[kLengthWordSize];
  EncodeLength(length, word);
  PutLocked(word, kLengthWordSize);
  PutLocked(static_cast<const std::uint8_t*>(data), length);
  ++count_;
  free_ -= length + kLengthWordSize;

  // Only a waiting reader needs the event; one that is running takes this record on its
  // next call without a wake-up. Another waiting writer gets its turn to test the room.
  const bool wake_reader = readers_waiting_ > 0;
  const bool wake_writer = writers_waiting_ > 0;
  platform_.LeaveLock(lock_);
  Signal(wake_reader, wake_writer);
  return kQueueOk;
}

std::uint32_t MsgQueue::Read(void* buffer, std::uint32_t max_length, std::uint32_t* out_length,
                             std::uint32_t timeout_ms, OsError* error,
                             std::span<const WaitTarget> wake) {
  if (IsClosed()) {
    if (out_length != nullptr) *out_length = 0;
    return kQueueClosed;
  }

  platform_.EnterLock(lock_);
  while (count_ == 0) {
    if (const std::uint32_t r = AwaitTurnLocked(Side::kReader, timeout_ms, error, wake);
        r != kQueueOk) {
      if (r == kQueueClosed && out_length != nullptr) *out_length = 0;
      return r;
    }
  }
  if (IsClosed()) {
    if (out_length != nullptr) *out_length = 0;
    platform_.LeaveLock(lock_);
    return kQueueClosed;
  }

  const std::uint32_t record_start = read_pos_;
  std::uint8_t word[kLengthWordSize];
  TakeLocked(word, kLengthWordSize);
  const std::uint32_t length = DecodeLength(word);
  if (out_length != nullptr) *out_length = length;
  if (length > max_length) {
    read_pos_ = record_start;
    platform_.LeaveLock(lock_);
    return kQueueTooLarge;
  }
  TakeLocked(static_cast<std::uint8_t*>(buffer), length);
  --count_;
  free_ += length + kLengthWordSize;

  // A waiting writer may fit now; another waiting reader may take what is left.
  const bool wake_writer = writers_waiting_ > 0;
  const bool wake_reader = count_ > 0 && readers_waiting_ > 0;
  platform_.LeaveLock(lock_);
  Signal(wake_reader, wake_writer);
  return kQueueOk;
}

std::uint32_t MsgQueue::Flush() {
  if (IsClosed()) return kQueueClosed;
  LockGuard guard(platform_, lock_);
  if (IsClosed()) return kQueueClosed;
  read_pos_ = write_pos_;
  free_ = capacity_;
  count_ = 0;
  if (writers_waiting_ > 0) platform_.SetEvent(space_event_);
  return kQueueOk;
}

std::uint32_t MsgQueue::Close() {
  if (IsClosed()) return kQueueClosed;
  LockGuard guard(platform_, lock_);
  // Two racing Close calls both pass the unlocked test; the ring is freed once.
  if (IsClosed()) return kQueueClosed;
  CloseLocked();
  return kQueueOk;
}

std::uint32_t MsgQueue::Count() {
  if (lock_ == nullptr) return 0;
  LockGuard guard(platform_, lock_);
  return count_;
}

void MsgQueue::CloseLocked() {
  read_pos_ = 0;
  write_pos_ = 0;
  capacity_ = 0;
  free_ = 0;
  count_ = 0;
  closed_.store(true, std::memory_order_release);
  if (data_event_ != nullptr) platform_.SetEvent(data_event_);
  if (space_event_ != nullptr) platform_.SetEvent(space_event_);
  delete[] buffer_;
  buffer_ = nullptr;
}

// The caller guarantees n ≤ capacity_ (n is within a record that fits), so at most one wrap.
void MsgQueue::PutLocked(const std::uint8_t* src, std::uint32_t n) {
  if (n == 0) return;
  const std::uint32_t first = std::min(n, capacity_ - write_pos_);
  std::memcpy(buffer_ + write_pos_, src, first);
  std::memcpy(buffer_, src + first, n - first);
  write_pos_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(write_pos_) + n) % capacity_);
}

void MsgQueue::TakeLocked(std::uint8_t* dst, std::uint32_t n) {
  if (n == 0) return;
  const std::uint32_t first = std::min(n, capacity_ - read_pos_);
  std::memcpy(dst, buffer_ + read_pos_, first);
  std::memcpy(dst + first, buffer_, n - first);
  read_pos_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(read_pos_) + n) % capacity_);
}

}  // namespace zrccc
