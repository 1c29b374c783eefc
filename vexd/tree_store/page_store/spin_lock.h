// A lock for the page store's short critical sections (a lookup in one cache stripe or one
// shard of a page set), which a single writer takes several times per tree level and which
// other threads rarely contend: taking it is one atomic exchange, releasing it one store.
// A waiter spins on a plain load and yields between looks.
#pragma once

#include <atomic>
#include <thread>

namespace vexd {

class SpinLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  bool try_lock() noexcept {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace vexd
