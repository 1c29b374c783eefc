#include "vexd/tree_store/page_store/base.h"

#include "vexd/assert.h"

namespace vexd {

void ShardedPageSet::insert(PageNumber page) {
  Shard& s = shard(page);
  std::lock_guard guard(s.lock);
  VEXD_CHECK(s.pages.insert(page).second,
             "assertion failed: self.shard(page).lock().unwrap().insert(page)");
}

bool ShardedPageSet::contains(PageNumber page) const {
  const Shard& s = shard(page);
  std::lock_guard guard(s.lock);
  return s.pages.contains(page);
}

bool ShardedPageSet::remove(PageNumber page) {
  Shard& s = shard(page);
  std::lock_guard guard(s.lock);
  return s.pages.erase(page) != 0;
}

PageSet ShardedPageSet::drain_all() {
  PageSet out;
  for (Shard& s : shards_) {
    std::lock_guard guard(s.lock);
    PageSet taken;
    taken.swap(s.pages);
    out.merge(taken);
  }
  return out;
}

size_t ShardedPageSet::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard guard(s.lock);
    n += s.pages.size();
  }
  return n;
}

std::shared_ptr<PageTracker> PageTracker::new_tracking() {
  return std::shared_ptr<PageTracker>(new PageTracker(State::Tracking));
}

std::shared_ptr<PageTracker> PageTracker::new_idle() {
  return std::shared_ptr<PageTracker>(new PageTracker(State::Idle));
}

void PageTracker::insert(PageNumber page) {
  if (!active()) return;
  std::lock_guard guard(lock_);
  VEXD_CHECK(state_ != State::Closed, "Page tracker is closed");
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
