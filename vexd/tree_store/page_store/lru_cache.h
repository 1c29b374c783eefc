// LruCache: one stripe of the page cache. A map from file offsets to page bytes with a queue
// of keys in arrival order; eviction is approximate LRU with a second chance: a hit only sets
// the entry's accessed flag, and eviction moves a flagged entry to the back once.
//
// The queue holds every live key once, plus stale keys of removed entries (dropped when they
// reach the front, and trimmed by remove so the queue stays within about twice the map).
// No lock of its own: the page cache guards each stripe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vexd {

template <class V>
class LruCache {
 public:
  struct Removed {
    uint64_t key;
    V value;
    uint64_t len;
  };

  // Returns the previous entry. An existing entry keeps its place in the queue.
  std::optional<Removed> insert(uint64_t key, V value, uint64_t len) {
    auto [it, fresh] = map_.try_emplace(key);
    Entry& e = it->second;
    std::optional<Removed> previous;
    if (!fresh) previous = Removed{key, std::move(e.value), e.len};
    e.value = std::move(value);
    e.len = len;
    e.accessed.store(false, std::memory_order_relaxed);
    if (fresh) queue_.push_back(key);
    return previous;
  }

  // Sets the accessed flag; safe under a shared lock of the stripe.
  const V* get(uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  V* get_mut(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  std::optional<uint64_t> len_of(uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second.len;
  }

  std::optional<Removed> remove(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    Removed out{key, std::move(it->second.value), it->second.len};
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const uint64_t front = queue_.front();
        queue_.pop_front();
        if (map_.empty()) continue;
        auto live = map_.find(front);
        if (live == map_.end()) continue;
        live->second.accessed.store(false, std::memory_order_relaxed);
        queue_.push_back(front);
      }
    }
    return out;
  }

  std::optional<Removed> pop_lowest_priority() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const uint64_t key = queue_.front();
      queue_.pop_front();
      auto it = map_.find(key);
      if (it == map_.end()) continue;
      bool expected = true;
      if (it->second.accessed.compare_exchange_strong(expected, false)) {
        queue_.push_back(key);
        continue;
      }
      Removed out{key, std::move(it->second.value), it->second.len};
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  template <class F>
  void for_each(F&& f) {
    for (auto& [key, e] : map_) f(key, e.value, e.len);
  }
  // Removes the entries whose key matches; returns the bytes they held.
  template <class Pred>
  uint64_t remove_if(Pred&& pred) {
    uint64_t bytes = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first)) {
        bytes += it->second.len;
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    return bytes;
  }
  void clear() {
    std::unordered_map<uint64_t, Entry>().swap(map_);
    std::deque<uint64_t>().swap(queue_);
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t queue_len() const { return queue_.size(); }

 private:
  struct Entry {
    V value{};
    uint64_t len = 0;
    mutable std::atomic<bool> accessed{false};
  };
  std::unordered_map<uint64_t, Entry> map_;
  std::deque<uint64_t> queue_;
};

}  // namespace vexd
