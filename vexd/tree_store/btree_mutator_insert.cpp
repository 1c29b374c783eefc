// Copy-on-write insert, the in-place overwrite and checksum finalisation.
#include <cstring>

#include "vexd/assert.h"
#include "vexd/tree_store/btree_mutator.h"

namespace vexd {

// Runs one insert from the root down. Both early returns before the recursion, and a failed read
// of the root, leave the tree as it was, so they report an error without poisoning the
// transaction.
template <class K, class V>
Status MutableBtree<K, V>::insert_entry(std::span<const uint8_t> key, std::span<const uint8_t> value, bool want_value,
                                        Inserted& out) {
  ++generation_;
  KQ_TRY(guard_->check_poisoned());
  if (value.size() > MAX_ITEM_LENGTH) return StorageError::value_too_large(value.size());
  if (key.size() > MAX_ITEM_LENGTH) return StorageError::value_too_large(key.size());
  VEXD_CHECK(KW == VARIABLE_WIDTH || key.size() == KW, "key of a fixed-width type has another length");
  VEXD_CHECK(VW == VARIABLE_WIDTH || value.size() == VW, "value of a fixed-width type has another length");
  // The first pair becomes a one-pair leaf that serves as root with length 1. root_ is still empty
  // if the build fails, so that error needs no poisoning either.
  if (!root_) {
    LeafBuilder builder(KW, VW, 1);
    builder.push(key, value);
    auto page = builder.build(allocator_, tracker_.get());
    if (!page.ok()) return std::move(page).error();
    const ByteRange range = *LeafAccessor(page.value().mem(), KW, VW).value_range(0);
    root_ = BtreeHeader{page.value().page, DEFERRED_CHECKSUM, 1};
    if (want_value) out.value.emplace(std::move(page).value(), range);
    return {};
  }
  // Every call raises generation_ first, so with a threshold of 16 the table appears at generation
  // 17. An insert into an empty tree has already returned by then.
  if (!writer_pages_ && generation_ > WRITER_PAGES_AFTER) writer_pages_ = std::make_unique<WriterPages>();
  KQ_TRY_ASSIGN(PathPage root_page, path_page(root_->root));
  // From here on a failure may have freed or queued pages the unchanged root still names.
  auto fail = [&](StorageError e) -> Status {
    flush_freed_pages();
    guard_->poison(e);
    return e;
  };
  auto r = insert_recursive(std::move(root_page), root_->checksum, key, value, true, 0, out, want_value);
  root_page.release();
  if (!r.ok()) return fail(std::move(r).error());
  InsertionResult& res = r.value();
  // The new header is put together aside and stored in root_ only after the last step that can
  // fail.
  BtreeHeader header{res.new_root, res.root_checksum, root_->length};
  // A sibling that reaches this level means the old root split. A new branch with two children and
  // one key goes on top, and the tree grows by one level.
  if (res.sibling) {
    BranchBuilder builder(KW, 2);
    builder.push_child(res.new_root, res.root_checksum);
    builder.push_key(res.sibling->separator);
    builder.push_child(res.sibling->page, res.sibling->checksum);
    auto page = builder.build(allocator_, tracker_.get());
    if (!page.ok()) return fail(std::move(page).error());
    header.root = page.value().page;
    header.checksum = DEFERRED_CHECKSUM;
  }
  // out.replaced was set by the leaf level. A replacement keeps the pair count, a new key raises
  // it by one.
  if (!out.replaced) header.length += 1;
  root_ = header;
  flush_freed_pages();
  return {};
}

template <class K, class V>
auto MutableBtree<K, V>::insert_recursive(PathPage&& page, u128 checksum, std::span<const uint8_t> key,
                                          std::span<const uint8_t> value, bool rightmost, uint32_t depth,
                                          Inserted& out, bool want_value) -> Result<InsertionResult> {
  const auto bytes = page.memory();
  // Only a leaf stays checked out for editing. A branch goes back to the write buffer before the
  // descent and is held as read.
  if (!bytes.empty() && bytes[0] != LEAF) page.put_back();
  if (!bytes.empty() && bytes[0] == LEAF) {
    // The next insert uses this depth to guess where its leaf is. It steers lookups and
    // prefetching only, so a stale value costs time but not correctness.
    leaf_depth_ = depth;
    return insert_leaf(std::move(page), checksum, key, value, rightmost, out, want_value);
  }
  if (!bytes.empty() && bytes[0] == BRANCH)
    return insert_branch(std::move(page), checksum, key, value, rightmost, depth, out, want_value);
  return corrupted_page(page.page, "Unknown page type");
}

template <class K, class V>
auto MutableBtree<K, V>::insert_leaf(PathPage&& path, u128 checksum, std::span<const uint8_t> key,
                                     std::span<const uint8_t> value, bool rightmost, Inserted& out,
                                     bool want_value) -> Result<InsertionResult> {
  const PageNumber number = path.page;
  KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(path.memory(), KW, VW, number));
  // pos is the index of the key when found, otherwise the index where it belongs; pos == n means
  // after the last pair.
  auto search = leaf.find_key(key, KeyOrder<K>{});
  auto total_opt = leaf.total_length();
  if (!search || !total_opt) return corrupted_page(number, "Leaf offsets lie beyond the page");
  const auto [pos, found] = *search;
  const uint32_t n = leaf.num_pairs();
  const uint64_t total = *total_opt;
  const uint64_t len = path.len;
  const uint64_t kl = key.size(), vl = value.size();
  // A leaf holding one pair of a page or more keeps it; the new pair gets a leaf of its own.
  const bool lone_large_pair = !found && n == 1 && total >= page_size_;

  const bool uncommitted = path.own || allocator_.uncommitted(number);
  if (uncommitted && !lone_large_pair) {
    // In-place edits need room within the page's present length. With len 4096, total 3900, an
    // 8-byte key and G of 4, a 100-byte value gives 4012 and fits; a 200-byte value gives 4112 and
    // goes to the paths below. A page of higher order takes new pairs in place only at its end.
    // The sum must also stay within 32 bits.
    const bool replace = found && leaf_replacement_fits(leaf, pos, vl);
    const bool add = !found && n != MAX_PAIRS && (number.page_order == 0 || pos == n) &&
                     total + kl + vl + G <= len && total + kl + vl + G <= UINT32_MAX;
    if (replace || add) {
      if (replace) {
        out.replaced = true;
        // The edit overwrites the old bytes, so the previous value is copied out first. The
        // copying paths below can point a guard at the old page instead.
        if (out.keep_old) {
          auto v = leaf.value(pos);
          out.old_value = AccessGuard::owned(std::vector<uint8_t>(v->begin(), v->end()));
        }
      }
      path.held = CachedPage{};  // the editor must hold the page's bytes alone
      // A page that was not checked out on the way down is fetched for writing now, after the read
      // reference above was dropped.
      if (!path.taken) {
        KQ_TRY_ASSIGN(WritablePage got, writable(number));
        path.taken.emplace(std::move(got));
      }
      WritablePage w = std::move(*path.taken);
      path.taken.reset();
      LeafMutator editor(w.mem_mut(), KW, VW);
      if (replace) {
        editor.replace_value(pos, value);
      } else {
        editor.insert(pos, key, value);
      }
      // std::move is only a cast here: the range is computed from w as an argument before emplace
      // moves the page into the guard.
      if (want_value) out.value.emplace(std::move(w), *LeafAccessor(w.mem(), KW, VW).value_range(pos));
      // The page number stays, but the content changed, so the parent must see DEFERRED_CHECKSUM.
      // If it already stores that, it has nothing to write.
      return InsertionResult{number, DEFERRED_CHECKSUM, std::nullopt};
    }
  }

  // Every other way allocates pages, which may evict from the write buffer: the old leaf's
  // bytes are held from here on.
  path.put_back();
  // Bytes from the writer's table come without a reference. The page is read through the cache and
  // the accessor reopened, so leaf looks at bytes that page keeps alive below.
  if (path.own) {
    KQ_TRY_ASSIGN(path.held, allocator_.manager().get_page(number));
    KQ_TRY_ASSIGN(leaf, LeafAccessor::open(path.held.memory(), KW, VW, number));
  }
  CachedPage page = std::move(path.held);
  // Builds a leaf for the new pair alone and returns it with the value's byte range, for callers
  // that hand the value out.
  auto single = [&]() -> Result<std::pair<WritablePage, ByteRange>> {
    LeafBuilder builder(KW, VW, 1);
    builder.push(key, value);
    KQ_TRY_ASSIGN(WritablePage np, builder.build(allocator_, tracker_.get()));
    const ByteRange range = *LeafAccessor(np.mem(), KW, VW).value_range(0);
    return std::pair{std::move(np), range};
  };
  // Copies a key out for use as a separator; empty when the key's range is outside the page.
  auto owned_key = [&](uint32_t i) -> std::optional<std::vector<uint8_t>> {
    auto k = leaf.key(i);
    if (!k) return std::nullopt;
    return std::vector<uint8_t>(k->begin(), k->end());
  };

  if (lone_large_pair) {
    auto other = owned_key(0);
    if (!other) return corrupted_page(number, "Leaf key lies beyond the page");
    KQ_TRY_ASSIGN(auto np, single());
    InsertionResult r;
    // The separator is the last key of the left page. If the leaf holds 50, inserting 20 puts the
    // new leaf left with separator 20; inserting 70 puts it right with separator 50. The old page
    // is untouched in both cases, so it keeps its number and checksum and is not freed.
    if (pos == 0) {
      r.new_root = np.first.page;
      r.root_checksum = DEFERRED_CHECKSUM;
      r.sibling = Sibling{std::vector<uint8_t>(key.begin(), key.end()), number, checksum};
    } else {
      r.new_root = number;
      r.root_checksum = checksum;
      r.sibling = Sibling{std::move(*other), np.first.page, DEFERRED_CHECKSUM};
    }
    if (want_value) out.value.emplace(std::move(np.first), np.second);
    return r;
  }

  // A value of the same length in a committed leaf: copy the page and patch the value.
  if (found) {
    const ByteRange old_range = *leaf.value_range(pos);
    if (old_range.len() == vl) {
      // The copy inherits every offset of the old page and counts as this transaction's own
      // afterwards, so inconsistent offsets must be caught before they are carried over.
      if (!leaf.fully_valid()) return corrupted_page(number, "Leaf offsets are inconsistent");
      KQ_TRY_ASSIGN(WritablePage copy, copy_page(page));
      // The copy has the same layout, so the old range is valid in it. An empty value may have a
      // null data pointer, which memcpy must not get.
      if (vl) std::memcpy(copy.mem_mut().data() + old_range.start, value.data(), vl);
      InsertionResult r{copy.page, DEFERRED_CHECKSUM, std::nullopt};
      out.replaced = true;
      // The guard shares the old page's bytes, so the value can still be read after free_or_defer
      // gives up the page number.
      if (out.keep_old) out.old_value = AccessGuard::over_page(page, old_range);
      if (want_value) out.value.emplace(std::move(copy), old_range);
      free_or_defer(number);
      return r;
    }
  }

  // Appending at the right edge of the tree to a leaf that cannot take the pair: a new leaf.
  if (rightmost && !found && pos == n && n >= 1) {
    auto kv = leaf.length_of_pairs(0, n);
    if (!kv) return corrupted_page(number, "Leaf offsets lie beyond the page");
    // Example with 4096-byte pages: 10 pairs of 3900 bytes, G of 4 and a new pair of 158 bytes
    // give 3900 + 158 + 44 + 4 = 4106, so the pair starts a new leaf. The full leaf stays as it
    // is, neither copied nor split, so ascending inserts leave packed leaves behind.
    if (*kv + kl + vl + uint64_t{G} * (n + 1) + 4 > page_size_ || n == MAX_PAIRS) {
      auto last = owned_key(n - 1);
      if (!last) return corrupted_page(number, "Leaf key lies beyond the page");
      KQ_TRY_ASSIGN(auto np, single());
      InsertionResult r{number, checksum, Sibling{std::move(*last), np.first.page, DEFERRED_CHECKSUM}};
      if (want_value) out.value.emplace(std::move(np.first), np.second);
      return r;
    }
  }

  // Rebuild into one page, or two: a new pair in a wholly valid leaf straight from its blocks,
  // every other case through the builder.
  InsertionResult r{};
  const uint32_t at = pos;  // a lambda may not name a structured binding
  // Writes the pairs to one page or two and records the result in r. Works on either source, since
  // both offer len, required_bytes, build and build_split.
  auto rebuild = [&](const auto& pairs) -> Status {
    const size_t c = pairs.len();
    // Fewer than two pairs cannot be divided, so a single oversized pair gets one page however
    // large it is. Otherwise both the byte size and a count below 65536 must hold for one page.
    if (c < 2 || (pairs.required_bytes() <= page_size_ && c < 0x10000)) {
      KQ_TRY_ASSIGN(WritablePage np, pairs.build(allocator_, tracker_.get()));
      r.new_root = np.page;
      if (want_value) out.value.emplace(std::move(np), *LeafAccessor(np.mem(), KW, VW).value_range(at));
      return {};
    }
    KQ_TRY_ASSIGN(SplitPages split, pairs.build_split(allocator_, tracker_.get()));
    r.new_root = split.first.page;
    r.sibling = Sibling{std::move(split.separator), split.second.page, DEFERRED_CHECKSUM};
    if (!want_value) {
    } else if (at < split.first_count) {
      const ByteRange range = *LeafAccessor(split.first.mem(), KW, VW).value_range(at);
      out.value.emplace(std::move(split.first), range);
    } else {
      // Indexes restart in the second page: with 6 pairs in the first, overall index 8 is index 2
      // here.
      const ByteRange range = *LeafAccessor(split.second.mem(), KW, VW).value_range(at - split.first_count);
      out.value.emplace(std::move(split.second), range);
    }
    return {};
  };
  if (!found && leaf.fully_valid()) {
    KQ_TRY(rebuild(LeafWithNewPair(leaf, KW, VW, pos, key, value)));
  } else {
    LeafBuilder builder(KW, VW, size_t{n} + 1);
    // The new pair goes in at pos, and a found key's old pair is skipped. Keys 10, 20, 30 with 25
    // at pos 2 give 10, 20, 25, 30; with 20 found at pos 1 they stay three pairs, the middle one
    // with the new value.
    for (uint32_t i = 0; i < n; ++i) {
      if (i == pos) builder.push(key, value);
      if (found && i == pos) continue;
      auto k = leaf.key(i);
      auto v = leaf.value(i);
      if (!k || !v) return corrupted_page(number, "Leaf entry lies beyond the page");
      builder.push(*k, *v);
    }
    // The loop ends before index n, so an append is pushed here. A found key has pos < n and is
    // never pushed twice.
    if (pos == n) builder.push(key, value);
    KQ_TRY(rebuild(builder));
  }
  r.root_checksum = DEFERRED_CHECKSUM;
  if (found) {
    // The old value stays readable through the guard after its page is freed or queued.
    out.replaced = true;
    if (out.keep_old) out.old_value = AccessGuard::over_page(page, *leaf.value_range(pos));
    if (uncommitted) {
      free_uncommitted(number);
    } else {
      local_freed_.push_back(number);
    }
  } else {
    // The old leaf is given up only after its replacement has been built from its bytes.
    free_or_defer(number);
  }
  return r;
}

template <class K, class V>
auto MutableBtree<K, V>::insert_branch(PathPage&& page, u128 checksum, std::span<const uint8_t> key,
                                       std::span<const uint8_t> value, bool rightmost, uint32_t depth,
                                       Inserted& out, bool want_value) -> Result<InsertionResult> {
  const PageNumber number = page.page;
  KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(page.memory(), KW, number));
  remember_own_branch(page);
  // A separator is an upper bound of the child on its left. With keys 20 and 50, key 20 leads to
  // child 0, 35 to child 1 and 60 to child 2.
  auto slot = branch.child_for_key(key, KeyOrder<K>{});
  if (!slot) return corrupted_page(number, "Branch key lies beyond the page");
  const uint32_t i = *slot;
  const uint32_t k = branch.num_keys();
  const PageNumber child = branch.child_page(i);
  // The writer's table holds no leaves: a child where the last insert met its leaf is looked
  // up in the write buffer straight away (a branch there is found all the same).
  const uint8_t* own_child = depth + 1 == leaf_depth_ ? nullptr : own_bytes(child);
  if (!own_child) allocator_.prefetch(child);
  const u128 child_checksum = branch.child_checksum(i);
  PathPage child_page;
  if (own_child) {
    child_page = PathPage{CachedPage{}, own_child, child.byte_length(page_size_), child, true, std::nullopt};
  } else if (auto taken = allocator_.manager().take_buffered(child)) {
    taken->buffer.prefetch_count();
    child_page.bytes = taken->mem().data();
    child_page.len = taken->mem().size();
    child_page.page = child;
    child_page.taken.emplace(std::move(*taken));
  } else {
    KQ_TRY_ASSIGN(child_page, path_page(child));
  }
  // Bounds the recursion even if damaged pages point back to an ancestor.
  if (depth + 1 >= MAX_DEPTH) return depth_exceeded();
  // A leaf insert moves the leaf's used bytes and no more; a branch is only searched.
  if (depth + 1 == leaf_depth_) {
    prefetch_leaf_edit(child_page.memory(), KW, VW, G + key.size() + value.size());
  } else {
    prefetch_search(child_page.memory(), KW, VW);
  }
  // Taken before the descent, so that a change tells this level whether its unreferenced bytes
  // from the writer's table can still be used.
  const uint64_t epoch = allocator_.manager().cache().write_epoch();
  // The child is on the tree's right edge only if this branch is and the last child was chosen.
  auto below = insert_recursive(std::move(child_page), child_checksum, key, value, rightmost && i == k, depth + 1,
                                out, want_value);
  // The level below took the page by reference and may have left it held. It is let go before its
  // result is used.
  child_page.release();
  KQ_TRY_ASSIGN(InsertionResult r, std::move(below));
  // The child was edited in place and its entry here is already deferred, as on a second insert
  // into the same leaf. This branch needs no write and reports its own number and checksum
  // unchanged, so its ancestors skip theirs too.
  if (!r.sibling && r.new_root == child && r.root_checksum == child_checksum) {
    r.new_root = number;
    r.root_checksum = checksum;
    return r;
  }
  if (page.own && allocator_.manager().cache().write_epoch() != epoch) {
    // Pages left the write buffer below: this page's bytes may have gone with them.
    KQ_TRY_ASSIGN(page.held, allocator_.manager().get_page(number));
    page.bytes = page.held.bytes.get();
    page.own = false;
    KQ_TRY_ASSIGN(branch, BranchAccessor::open(page.memory(), KW, number));
  }
  if (!r.sibling) {
    if (page.own || allocator_.uncommitted(number)) {
      // Drops this level's hold so that the write access is the only one. The branch accessor
      // loses its bytes here and is not used again on this path.
      page = PathPage{};
      KQ_TRY_ASSIGN(WritablePage w, writable(number));
      BranchMutator(w.mem_mut()).write_child_page(i, r.new_root, r.root_checksum);
    } else {
      if (!branch.fully_valid()) return corrupted_page(number, "Branch offsets are inconsistent");
      // A committed branch is copied and the copy patched. Its new number then makes the parent
      // update its entry in turn, up to the root.
      KQ_TRY_ASSIGN(WritablePage copy, copy_page(page.held));
      BranchMutator(copy.mem_mut()).write_child_page(i, r.new_root, r.root_checksum);
      free_or_defer(number);
      r.new_root = copy.page;
      r.root_checksum = DEFERRED_CHECKSUM;
      return r;
    }
    r.new_root = number;
    r.root_checksum = DEFERRED_CHECKSUM;
    return r;
  }
  // The child split: this branch takes the separator and the new sibling. When the branch
  // still fits a page it is written straight from the old one.
  if (k + 1 < 0x10000 && branch.fully_valid()) {
    // Size with one more key and child. With variable-width keys, 4000 used bytes and a 40-byte
    // separator give 4068, which fits 4096; 4050 used bytes give 4118 and go through the builder.
    const uint64_t grown = *branch.used_length() + r.sibling->separator.size() + (KW == VARIABLE_WIDTH ? 28 : 24);
    if (grown <= page_size_) {
      KQ_TRY_ASSIGN(WritablePage np,
                    build_branch_with_split_child(branch, KW, i, r.new_root, r.root_checksum, r.sibling->separator,
                                                  r.sibling->page, r.sibling->checksum, allocator_, tracker_.get()));
      r.new_root = np.page;
      r.root_checksum = DEFERRED_CHECKSUM;
      // The separator was needed by the build above. Clearing the sibling tells the parent that
      // the split was absorbed here.
      r.sibling.reset();
      free_or_defer(number);
      return r;
    }
  }
  BranchBuilder builder(KW, size_t{k} + 2);
  // Children A, B, C with keys 20 and 50, where B split at 35 into B1 and B2, become A, 20, B1,
  // 35, B2, 50, C. This loop writes the part before the split child, the later one the part after
  // it.
  for (uint32_t j = 0; j < i; ++j) {
    auto kj = branch.key(j);
    if (!kj) return corrupted_page(number, "Branch key lies beyond the page");
    builder.push_child(branch.child_page(j), branch.child_checksum(j));
    builder.push_key(*kj);
  }
  builder.push_child(r.new_root, r.root_checksum);
  builder.push_key(r.sibling->separator);
  builder.push_child(r.sibling->page, r.sibling->checksum);
  for (uint32_t j = i; j < k; ++j) {
    auto kj = branch.key(j);
    if (!kj) return corrupted_page(number, "Branch key lies beyond the page");
    builder.push_key(*kj);
    builder.push_child(branch.child_page(j + 1), branch.child_checksum(j + 1));
  }
  const size_t m = builder.num_keys();
  // A split sends one key up as separator and must leave keys on both sides, so it takes at least
  // three. A branch with fewer stays whole, even when it needs more than page_size_ bytes.
  if (m >= 3 && (builder.required_bytes() > page_size_ || m >= 0x10000)) {
    KQ_TRY_ASSIGN(SplitPages split, builder.build_split(allocator_, tracker_.get()));
    r.new_root = split.first.page;
    r.sibling = Sibling{std::move(split.separator), split.second.page, DEFERRED_CHECKSUM};
  } else {
    KQ_TRY_ASSIGN(WritablePage np, builder.build(allocator_, tracker_.get()));
    r.new_root = np.page;
    r.sibling.reset();
  }
  r.root_checksum = DEFERRED_CHECKSUM;
  free_or_defer(number);
  return r;
}

// ---- in-place overwrite ----

template <class K, class V>
Status MutableBtree<K, V>::insert_inplace(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  // Counts as a mutation, so whoever compares generations sees that values read earlier may be out
  // of date.
  ++generation_;
  KQ_TRY(guard_->check_poisoned());
  // A missing entry is a broken precondition of the caller, not a result it can handle.
  if (!root_) VEXD_FAIL("Key not found (tree is empty)");
  KQ_TRY_ASSIGN(WritablePage root, writable(root_->root));
  KQ_TRY(overwrite_value_inplace(std::move(root), key, value, 0));
  // The root's number stays the same, but a page beneath it changed, so a checksum computed
  // earlier no longer applies.
  root_->checksum = DEFERRED_CHECKSUM;
  return {};
}

// Walks down to the leaf, overwrites the value there and marks each child entry deferred on the
// way back. Page numbers and the pair count stay as they are.
template <class K, class V>
Status MutableBtree<K, V>::overwrite_value_inplace(WritablePage page, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> value, uint32_t depth) {
  // The commit stored the entry once in this transaction: the whole path is its own.
  VEXD_CHECK(allocator_.uncommitted(page.page),
             "assertion failed: self.page_allocator.uncommitted(page.get_page_number())");
  if (depth >= MAX_DEPTH) return depth_exceeded();
  const auto bytes = page.mem();
  if (bytes[0] == LEAF) {
    LeafAccessor leaf(bytes, KW, VW);
    auto search = leaf.find_key(key, KeyOrder<K>{});
    VEXD_CHECK(search && search->second, "assertion failed: found");
    const ByteRange old = *leaf.value_range(search->first);
    // A value may shrink but not grow: over 100 bytes, 80 are accepted and 101 stop the program's
    // check. This is what lets the overwrite do without a new page.
    VEXD_CHECK(value.size() <= old.len(), "assertion failed: value.len() <= old_len");
    LeafMutator(page.mem_mut(), KW, VW).replace_value(search->first, value);
    return {};
  }
  VEXD_CHECK(bytes[0] == BRANCH, "internal error: entered unreachable code");
  BranchAccessor branch(bytes, KW);
  auto slot = branch.child_for_key(key, KeyOrder<K>{});
  VEXD_CHECK(slot.has_value(), "branch key lies beyond the page");
  const PageNumber child = branch.child_page(*slot);
  KQ_TRY_ASSIGN(WritablePage child_page, writable(child));
  KQ_TRY(overwrite_value_inplace(std::move(child_page), key, value, depth + 1));
  // Only the checksum changes. It is reset even if it was real before, so that the next
  // finalisation computes it again.
  BranchMutator(page.mem_mut()).write_child_page(*slot, child, DEFERRED_CHECKSUM);
  return {};
}

// ---- checksums ----

template <class K, class V>
Result<std::optional<BtreeHeader>> MutableBtree<K, V>::finalize_dirty_checksums() {
  KQ_TRY(guard_->check_poisoned());
  // Each change below reaches the root, either by a new root page or in one already uncommitted. A
  // committed root therefore means nothing was written, and its stored checksum stands.
  if (root_ && allocator_.uncommitted(root_->root)) {
    KQ_TRY_ASSIGN(u128 checksum, finalize_checksums_recursive(allocator_, root_->root, KW, VW));
    root_->checksum = checksum;
  }
  // An empty tree returns an empty header.
  return root_;
}

// The templates are defined in this source file, so other units can link only to what is
// instantiated here. The recursive helpers follow from insert_entry and insert_inplace, which use
// them.
#define VEXD_INSTANTIATE_INSERT(K, V)                                                                   \
  template Status MutableBtree<K, V>::insert_entry(std::span<const uint8_t>, std::span<const uint8_t>, bool, \
                                                   Inserted&);                                               \
  template Status MutableBtree<K, V>::insert_inplace(std::span<const uint8_t>, std::span<const uint8_t>); \
  template Result<std::optional<BtreeHeader>> MutableBtree<K, V>::finalize_dirty_checksums();
// A key and value pairing must be in this list before another source file can insert into such a
// tree.
VEXD_TREE_INSTANCES(VEXD_INSTANTIATE_INSERT)

}  // namespace vexd
