// Locks for the page store's short critical sections (a lookup in one cache stripe or one
// shard of a page set), which a single writer takes several times per tree level and which
// other threads rarely contend.
//
// SpinLock: taking it is one atomic exchange, releasing it one store. A waiter spins on a
// plain load and yields between looks.
//
// SharedSpinLock: the read cache's stripe lock. A reader takes it with one atomic add and
// leaves it with one atomic subtract; a writer announces itself with a flag, which turns new
// readers away, and waits until the readers inside have left. A reader that finds the flag
// set takes its add back and waits until the flag is gone, so readers cannot starve a writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace vexd {

class SpinLock {
 public:
  void lock() noexcept {
    if (held_.exchange(true, std::memory_order_acquire)) [[unlikely]]
      wait_and_lock();
  }
  bool try_lock() noexcept {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  // Out of line, so that the uncontended path keeps its callers small.
  [[gnu::noinline, gnu::cold]] void wait_and_lock() noexcept {
    do {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    } while (held_.exchange(true, std::memory_order_acquire));
  }
  std::atomic<bool> held_{false};
};

class SharedSpinLock {
 public:
  void lock_shared() noexcept {
    while (state_.fetch_add(1, std::memory_order_acquire) & WRITER) {
      state_.fetch_sub(1, std::memory_order_relaxed);
      while (state_.load(std::memory_order_relaxed) & WRITER) std::this_thread::yield();
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    for (uint32_t s = state_.load(std::memory_order_relaxed);;) {
      if (s & WRITER) {
        std::this_thread::yield();
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s | WRITER, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        break;
      }
    }
    // The readers inside leave with a release subtract; the acquire load here orders their
    // reads before the writer's changes.
    while (state_.load(std::memory_order_acquire) & ~WRITER) std::this_thread::yield();
  }
  bool try_lock() noexcept {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, WRITER, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Readers turned away may still hold their passing add: only the flag goes.
  void unlock() noexcept { state_.fetch_sub(WRITER, std::memory_order_release); }

 private:
  static constexpr uint32_t WRITER = uint32_t{1} << 31;
  std::atomic<uint32_t> state_{0};
};

}  // namespace vexd
