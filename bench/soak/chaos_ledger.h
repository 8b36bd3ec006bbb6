#pragma once
/// The ledger of one numbered stream in the chaos soak: what the sender handed over, and what
/// became of each message. Pure: times are given, nothing waits or locks (the caller holds
/// one lock around every call).
///
/// A message is judged once it is `settle_ms` old, so that it has had every chance to arrive:
///   delivered        it arrived, once, in order and whole;
///   reported         it did not arrive and its failure reached the host;
///   refused          the library refused the write, so the host knew at once;
///   lost in a spell  it did not arrive and was on its way during a spell that may lose
///                    messages without a word (a frame has no acknowledgement, and a link the
///                    library reports as ended drops what it holds);
///   lost             none of these: a violation.
/// Doubled, reordered, damaged, late (arrived after it was judged) and unknown (a number never
/// sent) arrivals are violations whatever the spells.

#include <array>
#include <cstdint>
#include <deque>
#include <limits>

namespace zrccc::soak {

inline constexpr int kMaxFaultKinds = 16;

struct Verdict {
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::uint64_t reported = 0;
  std::uint64_t refused = 0;
  /// Delivered although its failure was reported: the sender cannot know that the receiver's
  /// last acknowledgement was lost, the one uncertainty the transport protocol has.
  std::uint64_t reported_yet_delivered = 0;
  std::array<std::uint64_t, kMaxFaultKinds> lost_in_spell{};
  std::uint64_t lost = 0;
  std::uint64_t doubled = 0;
  std::uint64_t reordered = 0;
  std::uint64_t damaged = 0;
  std::uint64_t late = 0;
  std::uint64_t unknown = 0;

  std::uint64_t violations() const { return lost + doubled + reordered + damaged + late + unknown; }
  std::uint64_t lost_in_spells() const {
    std::uint64_t n = 0;
    for (std::uint64_t v : lost_in_spell) n += v;
    return n;
  }
};

class StreamLedger {
 public:
  explicit StreamLedger(std::int64_t settle_ms) : settle_ms_(settle_ms) {}

  /// The sender is about to hand over message `seq` (numbers are given in order from 0) at
  /// `at_ms`. Called before the write, so that an arrival can never precede it.
  void Sent(std::uint32_t seq, std::int64_t at_ms) {
    if (seq != first_ + pending_.size()) return;  // the caller numbers 0, 1, 2, ...
    pending_.push_back(Entry{at_ms});
    ++verdict_.sent;
  }
  /// The library refused the write of `seq`.
  void Refused(std::uint32_t seq) {
    if (Entry* e = Find(seq)) e->refused = true;
  }
  /// A failure of `seq` reached the host.
  void Reported(std::uint32_t seq) {
    if (Entry* e = Find(seq)) e->reported = true;
  }
  /// `seq` arrived; `intact` when its bytes were as sent.
  void Delivered(std::uint32_t seq, bool intact) {
    if (seq < first_) {
      ++verdict_.late;
      return;
    }
    Entry* e = Find(seq);
    if (e == nullptr) {
      ++verdict_.unknown;
      return;
    }
    if (!intact) ++verdict_.damaged;
    if (e->delivered) {
      ++verdict_.doubled;
      return;
    }
    e->delivered = true;
    ++arrived_;
    if (any_delivered_ && seq < highest_) ++verdict_.reordered;
    if (!any_delivered_ || seq > highest_) highest_ = seq;
    any_delivered_ = true;
  }
  /// Messages handed over in [from_ms, to_ms) may be lost without a word, to fault `kind`.
  void Lossy(std::int64_t from_ms, std::int64_t to_ms, int kind) {
    windows_.push_back(Window{from_ms, to_ms, kind});
  }
  /// Judges every message handed over before `now_ms - settle_ms` and forgets it.
  void Settle(std::int64_t now_ms) { JudgeUntil(now_ms - settle_ms_); }
  /// Judges every message: the run has ended and what was on its way has had its time.
  void Finish() { JudgeUntil(std::numeric_limits<std::int64_t>::max()); }

  const Verdict& verdict() const { return verdict_; }
  /// Messages handed over and not yet judged.
  std::size_t pending() const { return pending_.size(); }
  /// Messages that arrived so far, judged or not (the first copy of each).
  std::uint64_t arrived() const { return arrived_; }

 private:
  struct Entry {
    std::int64_t at_ms = 0;
    bool delivered = false;
    bool reported = false;
    bool refused = false;
  };
  struct Window {
    std::int64_t from_ms;
    std::int64_t to_ms;
    int kind;
  };

  Entry* Find(std::uint32_t seq) {
    if (seq < first_ || seq - first_ >= pending_.size()) return nullptr;
    return &pending_[seq - first_];
  }

  void JudgeUntil(std::int64_t before_ms) {
    while (!pending_.empty() && pending_.front().at_ms < before_ms) {
      Judge(pending_.front());
      pending_.pop_front();
      ++first_;
    }
    // Windows wholly before what is left can no longer excuse anything.
    const std::int64_t oldest =
        pending_.empty() ? std::numeric_limits<std::int64_t>::max() : pending_.front().at_ms;
    while (!windows_.empty() && windows_.front().to_ms <= oldest &&
           before_ms != std::numeric_limits<std::int64_t>::max())
      windows_.pop_front();
  }

  void Judge(const Entry& e) {
    if (e.delivered) {
      ++verdict_.delivered;
      if (e.reported) ++verdict_.reported_yet_delivered;
    } else if (e.refused) {
      ++verdict_.refused;
    } else if (e.reported) {
      ++verdict_.reported;
    } else if (const Window* w = Excusing(e.at_ms)) {
      ++verdict_.lost_in_spell[static_cast<std::size_t>(w->kind)];
    } else {
      ++verdict_.lost;
    }
  }

  const Window* Excusing(std::int64_t at_ms) const {
    for (const Window& w : windows_)
      if (w.from_ms <= at_ms && at_ms < w.to_ms && w.kind >= 0 && w.kind < kMaxFaultKinds)
        return &w;
    return nullptr;
  }

  std::int64_t settle_ms_;
  std::uint32_t first_ = 0;  // the number of pending_.front()
  std::deque<Entry> pending_;
  std::deque<Window> windows_;
  std::uint32_t highest_ = 0;
  bool any_delivered_ = false;
  std::uint64_t arrived_ = 0;
  Verdict verdict_;
};

}  // namespace zrccc::soak
