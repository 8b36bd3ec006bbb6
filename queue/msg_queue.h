#pragma once
/// MsgQueue: a bounded first-in first-out queue of variable-length byte records, kept in one
/// ring of bytes as a 4-byte little-endian length followed by the data; a record may wrap
/// around the end of the ring, inside its length word too. One byte of the ring always stays
/// free, so a full ring never looks empty.
///
/// Any number of threads may read and write at once. Every blocking call waits at most
/// `timeout_ms` per wait: a waiter woken while the queue still cannot serve it waits again
/// for the full time-out. Close wakes every blocked caller, which then returns 128 at once.
/// No operation allocates after Init.
///
/// Hand-over: a writer sets the data event only while a reader waits, and a reader sets the
/// space event only while a writer waits, each after releasing the lock; a reader that finds
/// records takes them without any wake-up. Each set wakes one waiter, which sets the event
/// again for the next one when there is still something for it.
///
/// Status codes (not composite codes; the exported methods pass them through):
///   0 success; 8 record larger than the reader's buffer (it stays queued), or Init could not
///   allocate the ring; 6 Init could not create its events; 128 queue closed; 183 Init on an
///   open queue; 258 time-out; 0xFFFFFFFF a wait failed (the OS error is stored in `*error`
///   when `error` is not null).

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/platform.h"
#include "queue/queue_status.h"

namespace zrccc {

class MsgQueue {
 public:
  /// The queue starts closed; its lock and two auto-reset events are created here.
  explicit MsgQueue(Platform& platform);
  /// Closes the queue if open and releases the lock and events.
  ~MsgQueue();
  MsgQueue(const MsgQueue&) = delete;
  MsgQueue& operator=(const MsgQueue&) = delete;

  /// Opens the queue with a ring of record_count × (max_record + 4) bytes. 0, 6, 8 or 183.
  /// 6 also when the lock could not be created; 8 also for a ring of 4 GiB or more.
  std::uint32_t Init(std::uint32_t record_count, std::uint32_t max_record);
  /// Appends one record of `length` bytes; it fits when free ≥ length + 5.
  /// 0, 128, 258 or 0xFFFFFFFF.
  /// `wake` as for Read: a writer that would wait returns 258 once one is signalled.
  std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t timeout_ms,
                      OsError* error = nullptr, std::span<const WaitTarget> wake = {});
  /// Removes the oldest record into `buffer`. `*out_length` is the record's length on 0 and
  /// on 8 (the record stays queued), 0 when the queue was found closed.
  /// 0, 8, 128, 258 or 0xFFFFFFFF.
  /// `wake`: events (manual-reset) or threads that cut a wait short: once one is signalled,
  /// a reader that would wait returns 258 at once, as if its time had run out.
  std::uint32_t Read(void* buffer, std::uint32_t max_length, std::uint32_t* out_length,
                     std::uint32_t timeout_ms, OsError* error = nullptr,
                     std::span<const WaitTarget> wake = {});
  /// Discards every record. 0, or 128 when closed.
  std::uint32_t Flush();
  /// Closes the queue, frees the ring and wakes one waiter on each event. 0, or 128.
  std::uint32_t Close();

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  /// Records held; for tests and diagnostics.
  std::uint32_t Count();

 private:
  // Implemented in msg_queue.cpp.
  void CloseLocked();
  /// Waits on `event` and the wake targets; a wake target's signal reads as a time-out.
  WaitResult Wait(EventHandle event, std::uint32_t timeout_ms, std::span<const WaitTarget> wake);
  enum class Side : std::uint8_t { kReader, kWriter };
  /// One wait of a caller that cannot go on yet (no record to read, no room to write),
  /// entered with the lock held. kQueueOk: the caller was woken and tests again, the lock
  /// held. Anything else is the call's result, the lock released: 128 (closed), 258 (timed
  /// out or cut short by a wake target), or kQueueWaitFailed with `error` set.
  std::uint32_t AwaitTurnLocked(Side side, std::uint32_t timeout_ms, OsError* error,
                                std::span<const WaitTarget> wake);
  /// Releases the lock of a waiter that found the queue closed, wakes the next waiter and
  /// returns 128.
  std::uint32_t ClosedWhileWaiting();
  /// Sets the data and/or space event; called without the lock.
  void Signal(bool data, bool space);
  void PutLocked(const std::uint8_t* src, std::uint32_t n);
  void TakeLocked(std::uint8_t* dst, std::uint32_t n);

  Platform& platform_;
  LockHandle lock_ = nullptr;
  EventHandle data_event_ = nullptr;
  EventHandle space_event_ = nullptr;
  std::uint8_t* buffer_ = nullptr;
  std::uint32_t read_pos_ = 0;
  std::uint32_t write_pos_ = 0;
  std::atomic<bool> closed_{true};
  std::uint32_t capacity_ = 0;
  std::uint32_t free_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t readers_waiting_ = 0;  // callers between their test and their wait's end
  std::uint32_t writers_waiting_ = 0;
};

}  // namespace zrccc
