#include "vexd/tree_store/page_store/page_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VEXD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXD_TEST_ASAN 1
#endif
#endif

namespace vexd {
namespace {

using detail::PageArena;

uint8_t pattern(size_t page, size_t at) { return static_cast<uint8_t>(page * 131 + at * 7 + 1); }

void fill(const PageBytes& b, size_t len, size_t page) {
  for (size_t at = 0; at < len; ++at) b[at] = pattern(page, at);
}

bool holds(const PageBytes& b, size_t len, size_t page) {
  for (size_t at = 0; at < len; ++at)
    if (b[at] != pattern(page, at)) return false;
  return true;
}

bool all_zero(const PageBytes& b, size_t len) {
  return std::all_of(b.get(), b.get() + len, [](uint8_t x) { return x == 0; });
}

// Lengths below, at and above what the chunks serve (the largest go to the heap); odd ones too.
constexpr size_t kLens[] = {1, 100, 4096, 4096 + 8, 8192, 16384, PageArena::MAX_BLOCK - 100, PageArena::MAX_BLOCK,
                            65536, 1 << 20};

// Live images never share bytes, whatever was freed and handed out again between them; a
// zero-filled image is zeros even where its block held another page before.
TEST(PageMemory, ImagesKeepTheirBytesAcrossReuse) {
  for (size_t len : kLens) {
    SCOPED_TRACE(len);
    const size_t n = len >= (1 << 20) ? 8 : 600;  // several chunks of the page-sized classes
    std::vector<PageBytes> pages(n);
    for (size_t i = 0; i < n; ++i) {
      pages[i] = new_page_bytes(len, NewPageFill::Unset);
      fill(pages[i], len, i);
    }
    std::mt19937 rng(static_cast<uint32_t>(len));
    for (int round = 0; round < 3; ++round) {
      for (size_t i = round % 2; i < n; i += 2) pages[i].reset();
      for (size_t i = round % 2; i < n; i += 2) {
        const bool zeros = rng() % 2 == 0;
        pages[i] = new_page_bytes(len, zeros ? NewPageFill::Zeros : NewPageFill::Unset);
        if (zeros) {
          ASSERT_TRUE(all_zero(pages[i], len)) << "page " << i;
        }
        fill(pages[i], len, i);
      }
      for (size_t i = 0; i < n; ++i) ASSERT_TRUE(holds(pages[i], len, i)) << "page " << i << " round " << round;
    }
  }
}

// Freed blocks are used again before the arena takes more memory: rounds of the same
// working set take no further chunks after the first.
TEST(PageMemory, FreedBlocksAreUsedBeforeNewChunks) {
  constexpr size_t kPages = 1500;  // about three chunks of 4 KiB pages
  auto round = [] {
    std::vector<PageBytes> pages;
    for (size_t i = 0; i < kPages; ++i) pages.push_back(new_page_bytes(4096, NewPageFill::Zeros));
  };
  round();
  const size_t after_first = PageArena::instance().chunks();
  for (int i = 0; i < 5; ++i) round();
  EXPECT_EQ(PageArena::instance().chunks(), after_first);
}

// Threads taking and dropping images at once (a reader dropping a page while the writer
// allocates) each keep their own bytes.
TEST(PageMemory, ThreadsTakeAndDropImagesAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      std::vector<std::pair<PageBytes, size_t>> held(32);
      for (int step = 0; step < 4000; ++step) {
        auto& [bytes, id] = held[rng() % held.size()];
        if (bytes && !holds(bytes, 4096, id)) ++bad[t];
        id = static_cast<size_t>(t) * 100000 + static_cast<size_t>(step);
        bytes = new_page_bytes(4096, NewPageFill::Unset);
        fill(bytes, 4096, id);
      }
      for (auto& [bytes, id] : held)
        if (bytes && !holds(bytes, 4096, id)) ++bad[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// The fuzz and damage tests rely on AddressSanitizer seeing a read past a page's allocation or
// of a page already released, as it does for heap memory. (The shared pointer's control block
// shares the allocation, so the read goes one line past the bytes to leave it.)
TEST(PageMemory, SanitizerSeesReadsPastAndAfterTheImage) {
#ifndef VEXD_TEST_ASAN
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  for (size_t len : {size_t{4096}, size_t{8192}, size_t{100}}) {
    SCOPED_TRACE(len);
    EXPECT_DEATH(
        {
          PageBytes b = new_page_bytes(len, NewPageFill::Zeros);
          volatile uint8_t past = b[len + 64];
          (void)past;
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
          PageBytes b = new_page_bytes(len, NewPageFill::Zeros);
          const uint8_t* raw = b.get();
          b.reset();
          volatile uint8_t gone = raw[len / 2];
          (void)gone;
        },
        "AddressSanitizer");
  }
#endif
}

}  // namespace
}  // namespace vexd
