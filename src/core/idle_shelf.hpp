// The idle objects of a process-wide set, each its owner's, kept for reuse
// within bounds.
//
// Each object costs descriptors while it waits (a kept connection holds
// its socket), so what waits here is bounded twice:
// - by cost: beyond the budget given with each `put`, the ones idle
//   longest go, whoever owns them;
// - by time: one idle for `idle` while a newer one of the same owner waits
//   too goes, since its owner's calls have not needed both lately. The
//   newest of each owner stays (within the budget) until its owner takes
//   its objects back (`take_owner`), so that an owner who calls now and
//   then finds its connections still open.
// An object is only ever handed to its own owner. The shelf only decides;
// its keeper locks it, closes what it hands out, and runs `sweep` on a
// timer at the time the shelf asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltrane::core {

template <class T>
class IdleShelf {
 public:
  using Clock = std::chrono::steady_clock;
  using Items = std::vector<std::shared_ptr<T>>;
  using Owner = std::uint64_t;

  explicit IdleShelf(Clock::duration idle) : idle_(idle) {}

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t cost() const noexcept { return cost_; }

  // The newest idle object of `owner`, taken off the shelf; null if none.
  std::shared_ptr<T> take(Owner owner) noexcept {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->owner == owner) {
        std::shared_ptr<T> item = std::move(it->item);
        cost_ -= it->cost;
        entries_.erase(std::next(it).base());
        return item;
      }
    }
    return nullptr;
  }

  // Moves every idle object of `owner` to `out` (`out` has room for them
  // all, or this throws with nothing changed).
  void take_owner(Owner owner, Items& out) {
    out.reserve(out.size() + entries_.size());
    move_oldest(owner, entries_.size(), out);
  }

  // Moves every idle object to `out` (as take_owner).
  void take_all(Items& out) {
    out.reserve(out.size() + entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.item));
    entries_.clear();
    cost_ = 0;
  }

  // Shelves `item` of `owner`, costing `cost`, idle from `now` (which never
  // goes back between calls). Beyond `owner_cap` objects of `owner`, its
  // ones idle longest are moved to `out`; then, while the shelf costs more
  // than `budget`, the ones idle longest of any owner (`item` too, should it
  // alone cost more). Should that need memory that cannot be had, it throws
  // with nothing changed (`item` still the caller's). True when a sweep is
  // due sooner than the last `put` or `sweep` said: the keeper's timer must
  // be set again.
  bool put(Owner owner, std::shared_ptr<T>&& item, std::size_t cost, Clock::time_point now,
           std::size_t budget, Items& out, std::size_t owner_cap = std::numeric_limits<std::size_t>::max()) {
    entries_.reserve(entries_.size() + 1);
    out.reserve(out.size() + entries_.size() + 1);
    entries_.push_back(Entry{std::move(item), owner, cost, now});
    cost_ += cost;
    std::size_t owned = 0;
    for (const Entry& e : entries_) owned += e.owner == owner ? 1 : 0;
    if (owned > owner_cap) move_oldest(owner, owned - owner_cap, out);
    std::size_t over = 0;
    while (cost_ > budget && over < entries_.size()) {
      cost_ -= entries_[over].cost;
      out.push_back(std::move(entries_[over].item));
      ++over;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(over));
    // `item` is the newest entry while any is left (the oldest go first).
    // The entry that was its owner's newest until now may go once idle long
    // enough; the others of that owner could go already.
    if (entries_.empty()) return false;
    for (std::size_t i = entries_.size() - 1; i-- > 0;) {
      if (entries_[i].owner != owner) continue;
      const Clock::time_point at = entries_[i].since + idle_;
      if (at >= due_) return false;
      due_ = at;
      return true;
    }
    return false;
  }

  // Moves to `out` every object idle for `idle` or longer whose owner has a
  // newer one waiting, and says when the next one will be (none: no sweep
  // is needed until `put` says so).
  std::optional<Clock::time_point> sweep(Clock::time_point now, Items& out) {
    out.reserve(out.size() + entries_.size());
    // Which entries have a newer one of their owner: one pass from the newest.
    std::unordered_set<Owner> seen;
    std::vector<bool> replaceable(entries_.size(), false);
    for (std::size_t i = entries_.size(); i-- > 0;)
      replaceable[i] = !seen.insert(entries_[i].owner).second;
    std::optional<Clock::time_point> next;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (replaceable[i] && entries_[i].since + idle_ <= now) {
        cost_ -= entries_[i].cost;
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
  // Moves the `n` oldest objects of `owner` to `out` (which has room).
  void move_oldest(Owner owner, std::size_t n, Items& out) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (n != 0 && entries_[i].owner == owner) {
        --n;
        cost_ -= entries_[i].cost;
        out.push_back(std::move(entries_[i].item));
        continue;
      }
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    entries_.resize(kept);
  }

  struct Entry {
    std::shared_ptr<T> item;
    Owner owner;
    std::size_t cost;
    Clock::time_point since;
  };
  Clock::duration idle_;
  std::vector<Entry> entries_;  // oldest first
  std::size_t cost_ = 0;
  Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace veltrane::core
