// Page tracking of a write transaction: the set of pages it allocated (ShardedPageSet) and
// the optional record of its allocations and frees (PageTracker).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/layout.h"
#include "vexd/tree_store/page_store/spin_lock.h"

namespace vexd {

using PageSet = std::unordered_set<PageNumber>;

// 64 independently locked sets; the shard of a page is page_index & 63. Holds exactly the
// pages the running write transaction allocated and has not freed again. The B-tree asks it
// on every level of every mutation, so each shard is an open-addressing table (one probe
// into one array on a hit, no node per page) rather than a node-based set.
class ShardedPageSet {
 public:
  static constexpr size_t SHARDS = 64;
  // The page must not be present yet, and its order at most MAX_PAGE_ORDER.
  void insert(PageNumber page);
  // A shard that took no page since the last drain, clear or reset holds none: most asks
  // (a branch's committed children) end at the bit, without the shard's lock or table.
  bool contains(PageNumber page) const {
    if (((used_.load(std::memory_order_acquire) >> (page.page_index & 63)) & 1) == 0) return false;
    return contains_in_shard(page);
  }
  // Asks for the line that contains(page) probes first.
  void prefetch(PageNumber page) const;
  bool remove(PageNumber page);
  PageSet drain_all();
  // Drops every page (a drain whose set nobody needs).
  void clear();
  // Back to the state of a new set (a set handed from one transaction to the next): every
  // page placed where a new set places it. Only while nothing else uses the set.
  void reset();
  size_t size() const;

 private:
  // Linear probing with backward-shift deletion; an order above MAX_PAGE_ORDER marks a free
  // slot (no allocated page has one).
  class FlatSet {
   public:
    bool insert(PageNumber page);
    bool contains(PageNumber page) const { return find(page) != NONE; }
    void prefetch(PageNumber page) const {
      if (count_ != 0) __builtin_prefetch(&slots_[home(page)]);
    }
    bool remove(PageNumber page);
    size_t size() const { return count_; }
    template <class F>
    void for_each(F&& f) const {
      if (count_ == 0) return;
      for (const PageNumber& p : slots_)
        if (p.page_order != FREE) f(p);
    }
    // A table at its first size keeps its storage: the pages then land where a new table
    // puts them. A larger one goes back to none.
    void clear();

   private:
    static constexpr size_t FIRST_SIZE = 16;
    static constexpr uint8_t FREE = 0xFF;
    static constexpr size_t NONE = SIZE_MAX;
    size_t home(PageNumber page) const {
      const uint64_t v = (uint64_t{page.region} << 40) ^ (uint64_t{page.page_index} >> 6) ^
                         (uint64_t{page.page_order} << 32);
      return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }
    size_t find(PageNumber page) const;
    void grow();
    std::vector<PageNumber> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
  };
  struct Shard {
    mutable SpinLock lock;
    FlatSet pages;
  };
  bool contains_in_shard(PageNumber page) const;
  Shard& shard(PageNumber page) { return shards_[page.page_index & 63]; }
  const Shard& shard(PageNumber page) const { return shards_[page.page_index & 63]; }
  std::array<Shard, SHARDS> shards_;
  // Pages held over all shards, changed under the shard's lock: a drain of an empty set (the
  // abort of a transaction that wrote nothing) takes no lock.
  std::atomic<size_t> count_{0};
  // Bit s set: shard s took a page since the last drain, clear or reset. Every other shard is
  // as a new one (no page, no storage beyond the first size), so those passes skip it.
  std::atomic<uint64_t> used_{0};
};

// Idle, tracking (a set of pages) or closed. The active flag is read without the lock so an
// idle tracker costs nothing; any use of a closed tracker is a violated invariant.
class PageTracker {
 public:
  static std::shared_ptr<PageTracker> new_tracking();
  static std::shared_ptr<PageTracker> new_idle();

  void insert(PageNumber page);  // a tracked page must be new
  void remove(PageNumber page);  // a tracked page must be present
  // The tracked set (empty when idle); the tracker is closed afterwards.
  Result<PageSet> close();
  // Back to idle, dropping the set.
  void switch_off();
  // The pages recorded so far (0 unless tracking).
  size_t tracked_count();
  bool active() const { return active_.load(std::memory_order_acquire); }

 private:
  enum class State { Idle, Tracking, Closed };
  explicit PageTracker(State state) : active_(state == State::Tracking), state_(state) {}
  static std::shared_ptr<PageTracker> make(State state);
  std::atomic<bool> active_;
  std::mutex lock_;
  State state_;
  PageSet pages_;
};

}  // namespace vexd
