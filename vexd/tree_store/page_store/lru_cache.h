// LruCache: one stripe of the page cache. A map from file offsets to page bytes with a queue
// of keys in arrival order; eviction is approximate LRU with a second chance: a hit only sets
// the entry's accessed flag, and eviction moves a flagged entry to the back once.
//
// The map is an open-addressing table with linear probing and backward-shift deletion, so a
// hit costs one probe into one array (no node per entry, no division). Pointers into it stay
// valid only until the next insert or removal. A slot of a pointer-pair value is 32 bytes on a
// 32-byte boundary, so a hit reads one cache line: the accessed flag rides in the top bit of
// the stored length (lengths stay below 2^63).
//
// The queue holds every live key once, plus stale keys of removed entries (dropped when they
// reach the front, and trimmed by remove so the queue stays within about twice the map).
// No lock of its own: the page cache guards each stripe. size() may be read without the
// stripe's lock (an atomic mirror of the entry count).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vexd {

template <class V>
class LruCache {
 public:
  struct Removed {
    uint64_t key;
    V value;
    uint64_t len;
  };
  class Entry {
   public:
    V value{};
    uint64_t len() const { return tag_.load(std::memory_order_relaxed) & ~ACCESSED; }

   private:
    friend class LruCache;
    static constexpr uint64_t ACCESSED = uint64_t{1} << 63;
    bool accessed() const { return (tag_.load(std::memory_order_relaxed) & ACCESSED) != 0; }
    // Readers under a shared lock of the stripe only ever store len | ACCESSED, the value
    // they all agree on; every other change runs under the exclusive lock.
    void set_accessed(bool on) const {
      const uint64_t len = this->len();
      tag_.store(on ? len | ACCESSED : len, std::memory_order_relaxed);
    }
    void set(uint64_t len) { tag_.store(len, std::memory_order_relaxed); }  // not accessed
    mutable std::atomic<uint64_t> tag_{0};
  };

  LruCache() = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Returns the previous entry. An existing entry keeps its place in the queue.
  std::optional<Removed> insert(uint64_t key, V value, uint64_t len) {
    if (Slot* s = lookup(key)) {
      Removed previous{key, std::move(s->entry.value), s->entry.len()};
      s->entry.value = std::move(value);
      s->entry.set(len);
      return previous;
    }
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(key);
    while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
    Slot& s = slots_[i];
    s.key = key;
    s.entry.value = std::move(value);
    s.entry.set(len);
    set_count(count_ + 1);
    queue_.push_back(key);
    return std::nullopt;
  }

  // Sets the accessed flag; safe under a shared lock of the stripe.
  const Entry* find(uint64_t key) const {
    const Slot* s = lookup(key);
    if (!s) return nullptr;
    // A flag already set is not written again: readers on other threads share the line.
    if (!s->entry.accessed()) s->entry.set_accessed(true);
    return &s->entry;
  }
  // find() without setting the accessed flag.
  const Entry* peek(uint64_t key) const {
    const Slot* s = lookup(key);
    return s ? &s->entry : nullptr;
  }
  const V* get(uint64_t key) const {
    const Entry* e = find(key);
    return e ? &e->value : nullptr;
  }
  // get_mut() with the entry's length.
  Entry* find_mut(uint64_t key) {
    Slot* s = lookup(key);
    if (!s) return nullptr;
    s->entry.set_accessed(true);
    return &s->entry;
  }
  V* get_mut(uint64_t key) {
    Slot* s = lookup(key);
    if (!s) return nullptr;
    s->entry.set_accessed(true);
    return &s->entry.value;
  }
  // Asks for the line of the key's home slot, so that a lookup soon after finds it loaded.
  // Inlined always: g++ takes a function that only prefetches for a pure one and drops its calls.
  [[gnu::always_inline]] void prefetch(uint64_t key) const {
    if (count_ != 0) __builtin_prefetch(&slots_[home(key)]);
  }
  std::optional<uint64_t> len_of(uint64_t key) const {
    const Slot* s = lookup(key);
    if (!s) return std::nullopt;
    return s->entry.len();
  }

  std::optional<Removed> remove(uint64_t key) {
    Slot* s = lookup(key);
    if (!s) return std::nullopt;
    Removed out{key, std::move(s->entry.value), s->entry.len()};
    erase(static_cast<size_t>(s - slots_.data()));
    if (queue_.size() > 2 * count_) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const uint64_t front = queue_.front();
        queue_.pop_front();
        if (count_ == 0) continue;
        Slot* live = lookup(front);
        if (!live) continue;
        live->entry.set_accessed(false);
        queue_.push_back(front);
      }
    }
    return out;
  }

  std::optional<Removed> pop_lowest_priority() {
    if (count_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const uint64_t key = queue_.front();
      queue_.pop_front();
      Slot* s = lookup(key);
      if (!s) continue;
      if (s->entry.accessed()) {
        s->entry.set_accessed(false);
        queue_.push_back(key);
        continue;
      }
      Removed out{key, std::move(s->entry.value), s->entry.len()};
      erase(static_cast<size_t>(s - slots_.data()));
      return out;
    }
    return std::nullopt;
  }

  // f must not insert or remove entries. The walk ends at the last live entry.
  template <class F>
  void for_each(F&& f) {
    size_t left = count_;
    for (auto s = slots_.begin(); left != 0; ++s) {
      if (s->key == EMPTY) continue;
      --left;
      f(s->key, s->entry.value, s->entry.len());
    }
  }
  // Removes the entries whose key matches; returns the bytes they held.
  template <class Pred>
  uint64_t remove_if(Pred&& pred) {
    std::vector<uint64_t> keys;
    for (const Slot& s : slots_)
      if (s.key != EMPTY && pred(s.key)) keys.push_back(s.key);
    uint64_t bytes = 0;
    for (uint64_t k : keys) {
      Slot* s = lookup(k);
      bytes += s->entry.len();
      erase(static_cast<size_t>(s - slots_.data()));
    }
    return bytes;
  }
  // A table still of its first size keeps its storage (the write buffer is cleared at every
  // commit and refilled by the next one); its slots are then where a new table puts them.
  void clear() {
    drain([](uint64_t, V&, uint64_t) {});
  }
  // clear() that first hands each entry to f(key, value, len), which may take the value.
  template <class F>
  void drain(F&& f) {
    if (slots_.size() == FIRST_CAPACITY) {
      size_t left = count_;
      for (auto s = slots_.begin(); left != 0; ++s) {
        if (s->key == EMPTY) continue;
        --left;
        f(s->key, s->entry.value, s->entry.len());
        s->key = EMPTY;
        s->entry.value = V{};
        s->entry.set(0);
      }
      set_count(0);
      queue_.clear();
      return;
    }
    for_each(f);
    std::vector<Slot>().swap(slots_);
    mask_ = 0;
    set_count(0);
    std::deque<uint64_t>().swap(queue_);
  }

  size_t size() const { return size_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  size_t queue_len() const { return queue_.size(); }

 private:
  static constexpr uint64_t EMPTY = UINT64_MAX;  // no page lies at this offset
  static constexpr size_t FIRST_CAPACITY = 16;
  struct alignas(32) Slot {
    uint64_t key = EMPTY;
    Entry entry;
    Slot() = default;
    Slot(Slot&& o) noexcept : key(o.key) { take(o); }
    Slot& operator=(Slot&& o) noexcept {
      key = o.key;
      take(o);
      return *this;
    }
    void take(Slot& o) {
      entry.value = std::move(o.entry.value);
      entry.tag_.store(o.entry.tag_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  };

  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  const Slot* lookup(uint64_t key) const {
    if (count_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s;
      if (s.key == EMPTY) return nullptr;
    }
  }
  Slot* lookup(uint64_t key) { return const_cast<Slot*>(std::as_const(*this).lookup(key)); }

  // Backward-shift deletion: later slots of the probe run move up so no gap breaks a run.
  void erase(size_t i) {
    for (size_t j = (i + 1) & mask_; slots_[j].key != EMPTY; j = (j + 1) & mask_) {
      const size_t k = home(slots_[j].key);
      // Slot j may fill the gap at i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i].key = EMPTY;
    slots_[i].entry.value = V{};
    slots_[i].entry.set(0);
    set_count(count_ - 1);
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const size_t capacity = old.empty() ? FIRST_CAPACITY : old.size() * 2;
    slots_ = std::vector<Slot>(capacity);
    mask_ = capacity - 1;
    for (Slot& s : old) {
      if (s.key == EMPTY) continue;
      size_t i = home(s.key);
      while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  void set_count(size_t n) {
    count_ = n;
    size_.store(n, std::memory_order_release);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  std::atomic<size_t> size_{0};
  std::deque<uint64_t> queue_;
};

}  // namespace vexd
