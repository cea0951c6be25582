// The idle objects of a process-wide set, kept for reuse within bounds.
//
// Each object costs descriptors while it waits (a connection pool lent to
// blocking calls holds libcurl's wake-up pair and its connections), so what
// waits here is bounded twice:
// - by count: beyond `budget`, the one idle longest goes as another comes;
// - by time: one idle for `idle` while a newer one of the same kind waits
//   too goes, since calls of that kind have not needed both lately. The
//   newest of each kind stays, so that a caller who calls now and then
//   finds its connections still open (within the count).
// The shelf only decides; its owner locks it, closes what it hands out,
// and runs `sweep` on a timer at the time the shelf asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::core {

// `Same(a, b)`: whether `a` and `b` can stand in for each other.
template <class T, class Same>
class IdleShelf {
 public:
  using Clock = std::chrono::steady_clock;
  using Items = std::vector<std::shared_ptr<T>>;

  IdleShelf(std::size_t budget, Clock::duration idle) : budget_(budget), idle_(idle) {
    entries_.reserve(budget_ + 1);  // so that `put` never allocates
  }

  std::size_t size() const noexcept { return entries_.size(); }

  // The newest idle object that `fits`, taken off the shelf; null if none.
  template <class Fits>
  std::shared_ptr<T> take(Fits&& fits) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (fits(*it->item)) {
        std::shared_ptr<T> item = std::move(it->item);
        entries_.erase(std::next(it).base());
        return item;
      }
    }
    return nullptr;
  }

  // Shelves `item`, idle from `now` (which never goes back between calls).
  // What goes beyond the budget, oldest first, is moved to `out`. Should
  // that need memory that cannot be had, it throws with nothing changed
  // (`item` still the caller's). True when a sweep is due sooner than the
  // last `put` or `sweep` said: the owner's timer must be set again.
  bool put(std::shared_ptr<T>&& item, Clock::time_point now, Items& out) {
    const std::size_t over = entries_.size() + 1 > budget_ ? entries_.size() + 1 - budget_ : 0;
    out.reserve(out.size() + over);
    entries_.push_back(Entry{std::move(item), now});
    for (std::size_t i = 0; i < over && !entries_.empty(); ++i) out.push_back(std::move(entries_[i].item));
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(over));
    if (entries_.empty()) return false;
    // The entry that was the newest of its kind until now may go once idle
    // long enough; the others of that kind could go already.
    const T& added = *entries_.back().item;
    for (std::size_t i = entries_.size() - 1; i-- > 0;) {
      if (!same_(*entries_[i].item, added)) continue;
      const Clock::time_point at = entries_[i].since + idle_;
      if (at >= due_) return false;
      due_ = at;
      return true;
    }
    return false;
  }

  // Moves to `out` every object idle for `idle` or longer that a newer one
  // of its kind can replace, and says when the next one will be (none: no
  // sweep is needed until `put` says so).
  std::optional<Clock::time_point> sweep(Clock::time_point now, Items& out) {
    out.reserve(out.size() + entries_.size());
    // Which entries have a newer one of their kind: one pass from the
    // newest, keeping one representative of each kind seen.
    std::vector<const T*> kinds;
    std::vector<bool> replaceable(entries_.size(), false);
    for (std::size_t i = entries_.size(); i-- > 0;) {
      const T& item = *entries_[i].item;
      bool seen = false;
      for (const T* k : kinds) {
        if (same_(*k, item)) {
          seen = true;
          break;
        }
      }
      if (seen) replaceable[i] = true;
      else kinds.push_back(&item);
    }
    std::optional<Clock::time_point> next;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (replaceable[i] && entries_[i].since + idle_ <= now) {
        out.push_back(std::move(entries_[i].item));
        continue;
      }
      if (replaceable[i] && !next) next = entries_[i].since + idle_;  // the oldest left
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    entries_.resize(kept);
    due_ = next.value_or(Clock::time_point::max());
    return next;
  }

  // Forgets the time given last: the next `put` that makes an entry
  // replaceable asks for a sweep (after a sweep could not be scheduled).
  void reset_due() noexcept { due_ = Clock::time_point::max(); }

 private:
  struct Entry {
    std::shared_ptr<T> item;
    Clock::time_point since;
  };
  std::size_t budget_;
  Clock::duration idle_;
  [[no_unique_address]] Same same_{};
  std::vector<Entry> entries_;  // oldest first
  Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace veltrane::core
