#include "bench/common/seq_check.h"

#include <algorithm>

namespace zrccc::bench {

Integrity& Integrity::operator+=(const Integrity& o) {
  checked += o.checked;
  lost += o.lost;
  doubled += o.doubled;
  reordered += o.reordered;
  damaged += o.damaged;
  cut += o.cut;
  reports += o.reports;
  errors += o.errors;
  return *this;
}

SeqCheck::SeqCheck(std::size_t count) : SeqCheck(count, true) {}

SeqCheck SeqCheck::Unbounded(std::size_t window) {
  return SeqCheck(std::max<std::size_t>(window, 1), false);
}

SeqCheck::SeqCheck(std::size_t window, bool bounded) : seen_(window, 0), bounded_(bounded) {}

void SeqCheck::Take(std::uint32_t seq, bool exact) {
  ++out_.checked;
  if (bounded_ && seq >= seen_.size()) {
    ++out_.damaged;
    return;
  }
  if (!exact) ++out_.damaged;
  const std::uint64_t window = seen_.size();
  // A number's slot; below the window's size, so it fits a size_t on any target.
  const auto slot_of = [&](std::uint64_t n) { return static_cast<std::size_t>(n % window); };
  if (any_ && seq + window <= highest_) {
    ++out_.reordered;
    return;
  }
  if (any_ && seq <= highest_) {
    std::uint8_t& slot = seen_[slot_of(seq)];
    if (slot != 0) {
      ++out_.doubled;
      return;
    }
    slot = 1;
    ++distinct_;
    if (seq < highest_) ++out_.reordered;
    return;
  }
  // A new highest number: the slots of the numbers up to it still hold marks of numbers that
  // have left the window.
  const std::uint64_t from = any_ ? highest_ + 1 : 0;
  if (seq - from >= window) {
    std::fill(seen_.begin(), seen_.end(), std::uint8_t{0});
  } else {
    for (std::uint64_t n = from; n < seq; ++n) seen_[slot_of(n)] = 0;
  }
  seen_[slot_of(seq)] = 1;
  ++distinct_;
  highest_ = seq;
  any_ = true;
}

void SeqCheck::Damaged() {
  ++out_.checked;
  ++out_.damaged;
}

Integrity SeqCheck::Finish(std::uint64_t sent, bool complete) const {
  Integrity r = out_;
  const std::uint64_t reached = any_ ? highest_ + 1 : 0;
  r.lost = reached - distinct_;
  const std::uint64_t tail = sent > reached ? sent - reached : 0;
  (complete ? r.lost : r.cut) += tail;
  return r;
}

}  // namespace zrccc::bench
