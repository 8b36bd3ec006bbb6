#pragma once
/// The integrity of one numbered stream (frames or messages numbered 0, 1, 2, ... by their
/// sender), as the benchmarks judge it: what arrived, what never did, what came twice, what
/// came after a later one, and what was not as sent.
///
/// SeqCheck allocates only when it is made, so it may run inside a window in which a benchmark
/// counts allocations, and keeps a fixed size however long the stream runs. It is not
/// thread-safe: one thread takes, or the caller holds a lock.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zrccc::bench {

/// Counts of one stream, or of several added up.
struct Integrity {
  std::uint64_t checked = 0;    // frames or messages received
  std::uint64_t lost = 0;       // never arrived (a later one did, or the run ended complete)
  std::uint64_t doubled = 0;    // arrived more than once
  std::uint64_t reordered = 0;  // arrived after a later one
  std::uint64_t damaged = 0;    // bytes not as sent, or nothing of the run at all
  std::uint64_t cut = 0;        // sent, not arrived when a time cap ended the run
  std::uint64_t reports = 0;    // watchdog reports (a library thread failed or a transfer did)
  std::uint64_t errors = 0;     // a call failed or a wait ran out

  Integrity& operator+=(const Integrity& o);
  /// Nothing lost, doubled, reordered or damaged, and no report or error (cut-off is not a
  /// fault: the run chose to stop).
  bool clean() const { return lost + doubled + reordered + damaged + reports + errors == 0; }
};

/// The numbers of one stream, each expected once and in order.
///
/// A number is placed against the `window` numbers up to the highest seen so far. One further
/// behind arrived after a later one, so it counts as reordered, and otherwise as if it had not
/// come: the check no longer knows whether it is a double or a very late first copy. With a
/// window as large as the stream, as a bounded check has, nothing is ever that far behind.
class SeqCheck {
 public:
  /// Numbers 0 to count - 1; a number past them counts as damaged (the sender never sent it).
  explicit SeqCheck(std::size_t count);
  /// Numbers without end, placed in a window of `window` numbers (at least 1).
  static SeqCheck Unbounded(std::size_t window);

  /// Number `seq` arrived; `exact`: its bytes were as sent (else it also counts as damaged).
  void Take(std::uint32_t seq, bool exact = true);
  /// Something arrived that carries no readable number.
  void Damaged();

  /// The counts so far, without `lost` or `cut` (Finish works those out). A caller adds its
  /// reports and errors here.
  Integrity& counts() { return out_; }
  const Integrity& counts() const { return out_; }

  /// The counts once `sent` numbers (0 to sent - 1) went out. `complete`: the run waited for
  /// all of them, so one missing past the highest seen is lost rather than cut off.
  Integrity Finish(std::uint64_t sent, bool complete) const;

 private:
  SeqCheck(std::size_t window, bool bounded);

  std::vector<std::uint8_t> seen_;  // by seq % window, for the numbers in the window
  bool bounded_;
  std::uint64_t distinct_ = 0;  // numbers placed once
  std::uint64_t highest_ = 0;
  bool any_ = false;
  Integrity out_;
};

}  // namespace zrccc::bench
