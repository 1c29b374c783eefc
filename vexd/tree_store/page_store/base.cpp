/*
 * Pages are spread by the low six bits of their index over open-addressing tables, each behind its
 * own lock. A table with storage has a power-of-two size and stays at most half full, so a probe
 * always meets a free slot and ends. ShardedPageSet updates count_ and used_ alongside the tables,
 * so whole-set passes can return early or visit just the shards that took a page. PageTracker is
 * independent of that: one mutex guards its state and its set, and an atomic flag lets idle calls
 * leave before locking.
 */
#include "vexd/tree_store/page_store/base.h"

#include <bit>

#include "vexd/assert.h"

namespace vexd {

// ---- ShardedPageSet::FlatSet ----

size_t ShardedPageSet::FlatSet::find(PageNumber page) const {
  // An empty set may have no slots at all, so probing has to be skipped here rather than left to
  // find a free slot.
  if (count_ == 0 || page.page_order > MAX_PAGE_ORDER) return NONE;
  for (size_t i = home(page);; i = (i + 1) & mask_) {
    const PageNumber& s = slots_[i];
    if (s.page_order == FREE) return NONE;
    if (s == page) return i;
  }
}

bool ShardedPageSet::FlatSet::insert(PageNumber page) {
  VEXD_CHECK(page.page_order <= MAX_PAGE_ORDER, "a tracked page has an order above the maximum");
  if (find(page) != NONE) return false;
  // Sixteen slots take eight pages; the ninth gives 18 > 16 and doubles the table. The very first
  // insertion sees 2 > 0 and creates it.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  size_t i = home(page);
  while (slots_[i].page_order != FREE) i = (i + 1) & mask_;
  slots_[i] = page;
  ++count_;
  return true;
}

bool ShardedPageSet::FlatSet::remove(PageNumber page) {
  size_t i = find(page);
  if (i == NONE) return false;
  // Later slots of the probe run move up so that no gap breaks a run.
  for (size_t j = (i + 1) & mask_; slots_[j].page_order != FREE; j = (j + 1) & mask_) {
    const size_t k = home(slots_[j]);
    // A page stays when its home lies cyclically after the gap i and no later than its slot j.
    // With i = 3 and j = 5, home 4 stays but home 3 moves into the gap. The second form handles a
    // run that wraps: with i = 15 and j = 1, home 0 stays and home 15 moves.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i].page_order = FREE;
  --count_;
  return true;
}

void ShardedPageSet::FlatSet::grow() {
  std::vector<PageNumber> old;
  old.swap(slots_);
  // Doubling from FIRST_SIZE keeps the size a power of two, which lets mask_ stand in for a
  // modulo. Every page is then placed afresh, because its home depends on the mask.
  const size_t capacity = old.empty() ? FIRST_SIZE : old.size() * 2;
  slots_.assign(capacity, PageNumber(0, 0, FREE));
  mask_ = capacity - 1;
  for (const PageNumber& p : old) {
    if (p.page_order == FREE) continue;
    size_t i = home(p);
    while (slots_[i].page_order != FREE) i = (i + 1) & mask_;
    slots_[i] = p;
  }
}

void ShardedPageSet::FlatSet::clear() {
  if (slots_.size() == FIRST_SIZE) {
    // No page held means every slot free; only the order marks a slot free.
    if (count_ != 0)
      for (PageNumber& p : slots_) p.page_order = FREE;
  } else if (!slots_.empty()) {
    std::vector<PageNumber>().swap(slots_);
    mask_ = 0;
  }
  count_ = 0;
}

// ---- ShardedPageSet ----

void ShardedPageSet::insert(PageNumber page) {
  Shard& s = shard(page);
  std::lock_guard guard(s.lock);
  // The check's own expression performs the insertion, so it has to be evaluated in every build.
  VEXD_CHECK(s.pages.insert(page), "assertion failed: self.shard(page).lock().unwrap().insert(page)");
  count_.fetch_add(1, std::memory_order_relaxed);
  used_.fetch_or(uint64_t{1} << (page.page_index & 63), std::memory_order_relaxed);
}

bool ShardedPageSet::contains_in_shard(PageNumber page) const {
  const Shard& s = shard(page);
  std::lock_guard guard(s.lock);
  return s.pages.contains(page);
}

void ShardedPageSet::prefetch(PageNumber page) const {
  const Shard& s = shard(page);
  std::lock_guard guard(s.lock);
  s.pages.prefetch(page);
}

bool ShardedPageSet::remove(PageNumber page) {
  Shard& s = shard(page);
  std::lock_guard guard(s.lock);
  // The shard's bit in used_ stays set, since other pages may remain there and the table may have
  // grown.
  if (!s.pages.remove(page)) return false;
  count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

PageSet ShardedPageSet::drain_all() {
  PageSet out;
  if (count_.load(std::memory_order_acquire) == 0) return out;
  // The exchange takes all bits at once, and m &= m - 1 drops the lowest one: binary 1010 visits
  // shard 1, then shard 3.
  for (uint64_t m = used_.exchange(0, std::memory_order_acq_rel); m != 0; m &= m - 1) {
    Shard& s = shards_[std::countr_zero(m)];
    std::lock_guard guard(s.lock);
    s.pages.for_each([&](PageNumber p) { out.insert(p); });
    // The size must be read before the table is cleared, which sets it to zero.
    count_.fetch_sub(s.pages.size(), std::memory_order_relaxed);
    s.pages.clear();
  }
  return out;
}

void ShardedPageSet::clear() {
  if (count_.load(std::memory_order_acquire) == 0) return;
  for (uint64_t m = used_.exchange(0, std::memory_order_acq_rel); m != 0; m &= m - 1) {
    Shard& s = shards_[std::countr_zero(m)];
    std::lock_guard guard(s.lock);
    count_.fetch_sub(s.pages.size(), std::memory_order_relaxed);
    s.pages.clear();
  }
}

// Takes no shard locks, hence the demand for exclusive use.
void ShardedPageSet::reset() {
  // Unlike clear, also when removals emptied the set: a shard may have grown meanwhile.
  for (uint64_t m = used_.exchange(0, std::memory_order_relaxed); m != 0; m &= m - 1)
    shards_[std::countr_zero(m)].pages.clear();
  count_.store(0, std::memory_order_release);
}

// Locks one shard at a time, so under concurrent changes the sum need not match any single moment.
size_t ShardedPageSet::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard guard(s.lock);
    n += s.pages.size();
  }
  return n;
}

std::shared_ptr<PageTracker> PageTracker::make(State state) {
  // The tracker and its reference count in one allocation.
  struct Made : PageTracker {
    // PageTracker's constructor is private; this local class may call it, while make_shared could
    // not.
    explicit Made(State s) : PageTracker(s) {}
  };
  return std::make_shared<Made>(state);
}

std::shared_ptr<PageTracker> PageTracker::new_tracking() { return make(State::Tracking); }

std::shared_ptr<PageTracker> PageTracker::new_idle() { return make(State::Idle); }

void PageTracker::insert(PageNumber page) {
  if (!active()) return;
  std::lock_guard guard(lock_);
  VEXD_CHECK(state_ != State::Closed, "Page tracker is closed");
  // The state is looked at again under the lock because switch_off may have run after the flag was
  // read.
  if (state_ == State::Tracking)
    VEXD_CHECK(pages_.insert(page).second, "assertion failed: pages.insert(page)");
}

void PageTracker::remove(PageNumber page) {
  if (!active()) return;
  std::lock_guard guard(lock_);
  VEXD_CHECK(state_ != State::Closed, "Page tracker is closed");
  if (state_ == State::Tracking) VEXD_CHECK(pages_.erase(page) == 1, "assertion failed: pages.remove(&page)");
}

Result<PageSet> PageTracker::close() {
  // Raised even for an idle tracker: later insert and remove calls then get past their early
  // return and fail on the Closed state.
  active_.store(true, std::memory_order_release);
  std::lock_guard guard(lock_);
  VEXD_CHECK(state_ != State::Closed, "Page tracker is closed");
  PageSet out;
  if (state_ == State::Tracking) out.swap(pages_);
  state_ = State::Closed;
  return out;
}

void PageTracker::switch_off() {
  std::lock_guard guard(lock_);
  VEXD_CHECK(state_ != State::Closed, "Page tracker is closed");
  state_ = State::Idle;
  PageSet().swap(pages_);
  active_.store(false, std::memory_order_release);
}

size_t PageTracker::tracked_count() {
  std::lock_guard guard(lock_);
  return state_ == State::Tracking ? pages_.size() : 0;
}

}  // namespace vexd
