// libFuzzer entry: damaged bytes as the pages of a committed tree. Byte 0 chooses the tree
// (variable or fixed key and value widths); the rest is cut into 512-byte pages 0, 1, 2 of a
// fresh database, page 0 being the root. Lookups, first and last entries, range cursors from
// both ends, the whole-tree walks (also as a multimap), verification, removal while iterating,
// inserts, removals and the commit's checksum pass must give values or errors, never a crash,
// a hang or a read outside a page.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexd/tests/tree_harness.h"
#include "vexd/tree_store/btree_iters.h"
#include "vexd/tree_store/extract_if.h"
#include "vexd/tree_store/multimap_btree.h"

using namespace vexd;

namespace {

template <class K, class V>
void exercise(testing::TestDb& db, const std::vector<std::vector<uint8_t>>& keys) {
  const BtreeHeader root{PageNumber(0, 0, 0), 0, 3};
  auto reader = Btree<K, V>::make(root, TransactionGuard::untracked(), db.pm);
  if (reader.ok()) {
    for (const auto& k : keys) (void)reader.value().get(k);
    (void)reader.value().first();
    (void)reader.value().last();
    for (int mode = 0; mode < 3; ++mode) {
      auto range = mode == 2 ? reader.value().range(RangeBound::included(keys[1]), RangeBound::excluded(keys[6]))
                             : reader.value().range(RangeBound::unbounded(), RangeBound::unbounded());
      for (int step = 0; step < 2000; ++step) {
        auto e = range.next(mode == 1 || (mode == 2 && step % 2) ? CursorSide::Back : CursorSide::Front);
        if (!e.ok() || !e.value()) break;
      }
    }
  }
  const WalkContext ctx{db.pm.get(), false, K::width, V::width};
  std::vector<PageNumber> pages;
  (void)btree_visit_pages_free(ctx, root.root, pages);
  pages.clear();
  (void)btree_visit_pages_free_multimap({db.pm.get(), false, K::width, 8}, root.root, pages);
  (void)verify_checksum_recursive(ctx, root.root, 0);
  {
    testing::TestTxn txn(db);
    auto tree = txn.tree<K, V>(root);
    {
      uint64_t n = 0;
      ExtractIf<K, V> extract(*tree, RangeBound::unbounded(), RangeBound::excluded(keys[5]),
                              [&](std::span<const uint8_t>, std::span<const uint8_t>) { return n++ % 2 == 0; });
      for (int step = 0; step < 2000; ++step) {
        auto e = extract.next();
        if (!e.ok() || !e.value()) break;
      }
    }
    txn.abort();
  }
  testing::TestTxn txn(db);
  auto tree = txn.tree<K, V>(root);
  const std::vector<uint8_t> value(V::width == VARIABLE_WIDTH ? 20 : V::width, 7);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto r = i % 2 ? tree->insert(keys[i], value) : tree->remove(keys[i]);
    if (!r.ok()) break;
  }
  (void)tree->finalize_dirty_checksums();
  txn.abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  testing::TestDb db = testing::TestDb::create(512);
  const size_t pages = std::min<size_t>((size - 1 + 511) / 512, 3);
  for (size_t p = 0; p < pages; ++p) {
    const size_t at = 1 + 512 * p;
    std::memcpy(db.file->data.data() + 512 * (1 + p), data + at, std::min<size_t>(512, size - at));
  }
  for (size_t p = 0; p < 3; ++p) (void)db.pm->mark_page_allocated(PageNumber(0, static_cast<uint32_t>(p), 0));
  std::vector<std::vector<uint8_t>> keys;
  for (uint8_t i = 0; i < 8; ++i) keys.push_back(std::vector<uint8_t>(8, static_cast<uint8_t>(i * 37)));
  if (data[0] % 2 == 0) {
    exercise<StrType, BytesType>(db, keys);
  } else {
    exercise<U64Type, BytesType>(db, keys);
  }
  return 0;
}
