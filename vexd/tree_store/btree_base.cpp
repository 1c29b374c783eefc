/*
 * Holds the byte-level work on leaf and branch pages: bounds-checked reads, building and splitting
 * new pages, edits in place, and the checksums that tie a parent to its children. A leaf is a
 * 4-byte header, key end offsets, value end offsets, keys, then values, where a fixed-width side
 * has no offset table. A branch is an 8-byte header, child checksums, child page numbers, key end
 * offsets, then keys. End offsets count from the start of the page, so a change in table size
 * moves each of them. Builders size a page before they write it, mutators shift offsets and bytes
 * together, and checksums are filled in afterwards from the children up.
 */
#include "vexd/tree_store/btree_base.h"

#include <array>
#include <cstring>

#include "vexd/assert.h"
#include "vexd/tree_store/end_offsets.h"

namespace vexd {

StorageError depth_exceeded() { return StorageError::corrupted("Btree exceeded maximum depth"); }

StorageError corrupted_page(PageNumber page, const char* what) {
  return StorageError::corrupted(str_cat("Page ", page, " corrupted. ", what));
}

// ---- LeafAccessor ----

StorageError LeafAccessor::open_error(std::span<const uint8_t> page, uint32_t kw, uint32_t vw, PageNumber number) {
  // The size is tested first because the accessor made below reads the pair count from the header.
  // The tests run from the coarsest fault to the finest, and the last return is reached by
  // elimination: it does not test the offsets itself, so this is meant for a page that has already
  // failed to open.
  if (page.size() < 4 || page[0] != LEAF) return corrupted_page(number, "Not a leaf page");
  LeafAccessor leaf(page, kw, vw);
  const uint64_t n = leaf.n_;
  if (n == 0)
    return StorageError::corrupted(str_cat("Leaf page ", number, " corrupted. Number of pairs is zero"));
  return corrupted_page(number, "Leaf offsets lie beyond the page");
}

// A value starts where the one before it ends, and value 0 starts at the end of the key section.
// `i` may equal the pair count, which gives the end of the last value; anything greater, or a
// start past the page, gives nullopt.
std::optional<uint32_t> LeafAccessor::value_start(uint32_t i) const {
  if (n_ == 0 || i > n_) return std::nullopt;
  auto kse = key_section_end();
  if (!kse) return std::nullopt;
  const uint32_t start = i == 0 ? *kse : value_end_unchecked(i - 1, *kse);
  if (start > page_.size()) return std::nullopt;
  return start;
}

std::optional<std::span<const uint8_t>> LeafAccessor::value(uint32_t i) const {
  auto r = value_range(i);
  if (!r) return std::nullopt;
  return page_.subspan(r->start, r->len());
}

namespace {

// Asks for the lines that start in [at, end), `at` on a line boundary; four a turn, so that
// the loop costs little beside the requests. Inlined always: a call that only prefetches is
// dropped by g++, which takes such a function for a pure one.
[[gnu::always_inline]] inline void request_lines(const uint8_t* p, size_t at, size_t end) {
  // The test makes sure that the fourth line of a turn still starts before `end`. For [0, 300) one
  // turn asks for 0, 64, 128 and 192, then the loop below asks for 256.
  for (; at + 192 < end; at += 256) {
    __builtin_prefetch(p + at);
    __builtin_prefetch(p + at + 64);
    __builtin_prefetch(p + at + 128);
    __builtin_prefetch(p + at + 192);
  }
  for (; at < end; at += 64) __builtin_prefetch(p + at);
}

}  // namespace

void prefetch_page(std::span<const uint8_t> bytes) {
  // Caps the requests at 128 lines of 64 bytes, so that a very large page does not flood the
  // cache.
  constexpr size_t LIMIT = 8192;
  request_lines(bytes.data(), 0, bytes.size() < LIMIT ? bytes.size() : LIMIT);
}

// Asks for the parts a key search touches, the offset tables and then the keys, and leaves out a
// leaf's values. Nothing has been verified at this point, so each position read from the page is
// held within `size` before it is used.
void prefetch_search(std::span<const uint8_t> bytes, uint32_t key_width, uint32_t value_width) {
  constexpr size_t LIMIT = 8192;
  const size_t size = bytes.size() < LIMIT ? bytes.size() : LIMIT;
  if (size < 8) return;
  const uint8_t* p = bytes.data();
  const size_t n = load_u16(p + 2);
  size_t tables = 0, tables_end = 0;  // the offset tables, then the keys up to keys_end
  if (p[0] == LEAF) {
    // With variable keys and values, 10 pairs give tables that end at 4 + 8 * 10 = 84.
    tables_end = 4 + size_t{offset_bytes(key_width) + offset_bytes(value_width)} * n;
  } else if (p[0] == BRANCH) {
    // The header, checksums and child numbers of a branch take 24 * n + 32 bytes, so 10 keys put
    // the key end offsets at 272. The child tables before them are not requested, as the search
    // reads only keys.
    tables = 24 * n + 32;
    tables_end = tables + offset_bytes(key_width) * n;
  } else {
    return;
  }
  // Past this test the tables lie inside the capped size, which is what lets the last key's end
  // offset be read below.
  if (n == 0 || tables_end > size) return;
  // Rounded down because request_lines needs a line boundary: a table at 272 is requested from
  // 256.
  request_lines(p, tables & ~size_t{63}, tables_end);
  // This product holds for fixed-width keys only; for variable ones it is replaced by the end
  // offset stored for the last key.
  size_t keys_end = tables_end + size_t{key_width} * n;
  if (key_width == VARIABLE_WIDTH) {
    const size_t last_end_at = (p[0] == LEAF ? 4 : tables) + 4 * (n - 1);
    keys_end = load_u32(p + last_end_at);
  }
  // The stored offset may be anything on a damaged page, so it is cut to the capped size.
  if (keys_end > size) keys_end = size;
  // Rounded up because the line holding the tail of the tables was requested above. Tables ending
  // at 84 make the keys continue from 128.
  request_lines(p, (tables_end + 63) & ~size_t{63}, keys_end);
}

// Asks for the bytes an in-place edit will read and write: up to the used length plus `extra`, the
// growth the edit may bring. If the used length can't be worked out, the whole page up to the cap
// is requested.
void prefetch_leaf_edit(std::span<const uint8_t> bytes, uint32_t key_width, uint32_t value_width,
                        uint64_t extra) {
  constexpr size_t LIMIT = 8192, FIRST = 1024;
  const size_t size = bytes.size() < LIMIT ? bytes.size() : LIMIT;
  const uint8_t* p = bytes.data();
  const size_t first = size < FIRST ? size : FIRST;
  // The first part is requested before the header is read, so that these lines are already on
  // their way while the pair count is awaited.
  request_lines(p, 0, first);
  size_t end = size;
  if (size >= 8 && p[0] == LEAF) {
    const uint64_t n = load_u16(p + 2);
    // The accessor is constructed directly here, without open, so the offset tables must first be
    // shown to lie inside the page.
    if (n != 0 && 4 + uint64_t{offset_bytes(key_width) + offset_bytes(value_width)} * n <= size) {
      const auto total = LeafAccessor(bytes, key_width, value_width).total_length();
      // The end only ever shrinks. With 900 bytes used and 100 extra it becomes 1000, which is
      // below the 1024 already requested, and the last call then does nothing.
      if (total && *total + extra < end) end = static_cast<size_t>(*total + extra);
    }
  }
  request_lines(p, first, end);
}

// Values are the last section of a leaf, so the end of the last value is the number of bytes in
// use.
std::optional<uint32_t> LeafAccessor::total_length() const {
  if (n_ == 0) return std::nullopt;
  auto r = value_range(n_ - 1);
  if (!r) return std::nullopt;
  return r->end;
}

// Key and value bytes of pairs [start, end), without their offset slots. Keys lie back to back and
// so do values, so the first and last pair are enough: keys of 3 and 5 bytes with values of 10 and
// 20 give 8 + 30 = 38.
std::optional<uint64_t> LeafAccessor::length_of_pairs(uint32_t start, uint32_t end) const {
  if (end == 0 || start >= end) return 0;
  auto k0 = key_range(start), k1 = key_range(end - 1);
  auto v0 = value_range(start), v1 = value_range(end - 1);
  // The order tests keep damaged offsets from wrapping the unsigned subtractions below.
  if (!k0 || !k1 || !v0 || !v1 || k1->end < k0->start || v1->end < v0->start) return std::nullopt;
  return uint64_t{k1->end - k0->start} + (v1->end - v0->start);
}

// Checks that keys and values follow one another without a gap or an overlap, by carrying the
// expected start from one entry to the next. Key order is not checked.
bool LeafAccessor::fully_valid() const {
  if (n_ == 0) return false;
  uint32_t at = key_section_start();
  for (uint32_t i = 0; i < n_; ++i) {
    auto k = key_range(i);
    if (!k || k->start != at) return false;
    at = k->end;
  }
  // `at` is not reset, so the first value has to start exactly where the last key ended.
  for (uint32_t i = 0; i < n_; ++i) {
    auto v = value_range(i);
    if (!v || v->start != at) return false;
    at = v->end;
  }
  return true;
}

// ---- BranchAccessor ----

StorageError BranchAccessor::open_error(std::span<const uint8_t> page, uint32_t kw, PageNumber number) {
  // Same elimination as for a leaf, with the 8-byte header of a branch: the final return assumes
  // that the page already failed to open and that only its offsets are left to blame.
  if (page.size() < 8 || page[0] != BRANCH) return corrupted_page(number, "Not a branch page");
  BranchAccessor branch(page, kw);
  if (branch.n_ == 0)
    return StorageError::corrupted(str_cat("Branch page ", number, " corrupted. Number of keys is zero"));
  return corrupted_page(number, "Branch offsets lie beyond the page");
}

// Keys are the last section of a branch, so the end of the last key, taken as a distance from the
// page start, is the length in use.
std::optional<uint32_t> BranchAccessor::used_length() const {
  if (n_ == 0) return std::nullopt;
  auto k = key(n_ - 1);
  if (!k) return std::nullopt;
  return static_cast<uint32_t>(k->data() + k->size() - page_.data());
}

bool BranchAccessor::fully_valid() const {
  if (n_ == 0) return false;
  // The first key must begin right after the tables, and each later one where its predecessor
  // ended.
  const uint8_t* at = page_.data() + keys_start();
  for (uint32_t i = 0; i < n_; ++i) {
    auto k = key(i);
    if (!k || k->data() != at) return false;
    at += k->size();
  }
  return true;
}

// ---- checksums ----

Result<uint64_t> page_checksum_end(std::span<const uint8_t> bytes, PageNumber number, uint32_t kw, uint32_t vw) {
  // Finds where the used bytes end, which is how far the checksum reaches. It works from the raw
  // header and only the last offset, in 64 bits so that a large count can't wrap a position before
  // it is compared with the page length.
  const uint64_t len = bytes.size();
  if (len < 4) return corrupted_page(number, "Page is shorter than its header");
  const uint64_t n = load_u16(bytes.data() + 2);
  if (bytes[0] == LEAF) {
    if (n == 0) return StorageError::corrupted(str_cat("Leaf page ", number, " corrupted. Number of pairs is zero"));
    auto missing = [&] {
      return StorageError::corrupted(str_cat("Leaf page ", number, " corrupted. Couldn't find offset for pair ", n - 1));
    };
    uint64_t end;
    if (vw == VARIABLE_WIDTH) {
      // Slot of the last value's end offset. With variable keys and 3 pairs it is 4 + 12 + 8 = 24,
      // so the page needs at least 28 bytes for the read.
      const uint64_t at = 4 + uint64_t{offset_bytes(kw)} * n + 4 * (n - 1);
      if (at + 4 > len) return missing();
      end = load_u32(bytes.data() + at);
    } else {
      // Fixed-width values have no offsets, so their end follows from the end of the keys. For 3
      // pairs of 8-byte keys and 8-byte values the keys end at 28 and the values at 52.
      uint64_t key_end;
      if (kw == VARIABLE_WIDTH) {
        const uint64_t at = 4 + 4 * (n - 1);
        if (at + 4 > len) return missing();
        key_end = load_u32(bytes.data() + at);
      } else {
        key_end = 4 + uint64_t{kw} * n;
      }
      end = key_end + uint64_t{vw} * n;
    }
    if (end > len)
      return StorageError::corrupted(
          str_cat("Leaf page ", number, " corrupted. Last offset ", end, " beyond end of data ", len));
    return end;
  }
  if (bytes[0] != BRANCH) return corrupted_page(number, "Not a leaf or branch page");
  if (n == 0) return StorageError::corrupted(str_cat("Branch page ", number, " corrupted. Number of keys is zero"));
  uint64_t end;
  if (kw == VARIABLE_WIDTH) {
    // Slot of the last key's end offset: 2 variable keys put it at 48 + 32 + 4 = 84.
    const uint64_t at = 24 * n + 32 + 4 * (n - 1);
    if (at + 4 > len)
      return StorageError::corrupted(str_cat("Branch page ", number, " corrupted. Can't find offset for key ", n - 1));
    end = load_u32(bytes.data() + at);
  } else {
    // Two 8-byte keys end at (8 + 24) * 2 + 32 = 96.
    end = (uint64_t{kw} + 24) * n + 32;
  }
  if (end > len)
    return StorageError::corrupted(
        str_cat("Branch page ", number, " corrupted. Last offset ", end, " beyond end of data ", len));
  return end;
}

// Works from the bottom up: a branch stores its children's checksums, so these must be final
// before the branch itself is hashed. Only uncommitted pages are entered, and the result is the
// checksum the caller must store beside this page's number.
Result<u128> finalize_checksums_recursive(PageAllocator& allocator, PageNumber number, uint32_t kw, uint32_t vw,
                                          uint32_t depth) {
  // The page may be rewritten below, which is allowed only for a page that no commit has made
  // visible yet.
  VEXD_CHECK(allocator.uncommitted(number), "assertion failed: self.page_allocator.uncommitted(page_number)");
  // With the root at depth 0, a path may hold MAX_DEPTH pages. The limit also ends the recursion
  // if damaged pages form a loop.
  if (depth >= MAX_DEPTH) return depth_exceeded();
  KQ_TRY_ASSIGN(WritablePage page, allocator.manager().get_page_mut(number));
  const auto bytes = page.mem();
  KQ_TRY_ASSIGN(uint64_t end, page_checksum_end(bytes, number, kw, vw));
  if (bytes[0] == BRANCH) {
    // The child table lies inside the page: it ends before the keys, which end at `end`.
    const uint32_t n = load_u16(bytes.data() + 2);
    if (24 * uint64_t{n} + 32 > end) return corrupted_page(number, "Branch offsets lie beyond the page");
    // The page changes only once every child is done; a commit rewrites a child or two.
    std::array<std::pair<uint32_t, u128>, 4> first;
    // The first four results go into the array and need no heap allocation; the vector takes those
    // beyond.
    size_t first_count = 0;
    std::vector<std::pair<uint32_t, u128>> more;
    for (uint32_t i = 0; i <= n; ++i) {
      // The child numbers follow the 8-byte header and n + 1 checksums of 16 bytes. For n = 2 they
      // start at 8 + 48 = 56, which is 16 * 2 + 24.
      const PageNumber child = PageNumber::from_le(load_u64(bytes.data() + 16 * size_t{n} + 24 + 8 * size_t{i}));
      // A committed child keeps the checksum that the branch already holds for it.
      if (!allocator.uncommitted(child)) continue;
      // A failure here returns before this branch has been written to, though children finished
      // earlier keep their new checksums.
      KQ_TRY_ASSIGN(u128 checksum, finalize_checksums_recursive(allocator, child, kw, vw, depth + 1));
      if (first_count < first.size()) {
        first[first_count++] = {i, checksum};
      } else {
        more.emplace_back(i, checksum);
      }
    }
    BranchMutator editor(page.mem_mut());
    auto write = [&](uint32_t i, u128 checksum) {
      // The mutator writes number and checksum together, so the number is read back and stored
      // unchanged.
      editor.write_child_page(i, PageNumber::from_le(load_u64(bytes.data() + 16 * size_t{n} + 24 + 8 * size_t{i})),
                              checksum);
    };
    for (size_t k = 0; k < first_count; ++k) write(first[k].first, first[k].second);
    for (const auto& [i, checksum] : more) write(i, checksum);
  }
  // Hashed last, so that the new child checksums are covered. Bytes past `end` stay out of the
  // hash, so leftovers of in-place edits there do not matter.
  return xxh3_128(bytes.data(), static_cast<size_t>(end));
}

// ---- LeafBuilder ----

namespace {

// A page for a leaf of n pairs in `size` bytes: its header written, the bytes past `size` zeroed.
Result<WritablePage> new_leaf_page(size_t n, uint64_t size, PageAllocator& allocator, PageTracker* tracker) {
  // The count is stored in 16 bits, and the readers above treat a leaf with no pairs as corrupted.
  VEXD_CHECK(n >= 1 && n <= MAX_PAIRS, "a leaf holds 1 to 65535 pairs");
  VEXD_CHECK(size <= UINT32_MAX, "leaf end offset beyond 32 bits");
  // The fill is Unset, so the content can't be relied on. The tail is zeroed here, and the caller
  // must write every byte between the header and `size`.
  KQ_TRY_ASSIGN(WritablePage page, allocator.allocate(size, tracker, NewPageFill::Unset));
  uint8_t* out = page.mem_mut().data();
  std::memset(out + size, 0, static_cast<size_t>(page.mem().size() - size));
  out[0] = LEAF;
  out[1] = 0;
  store_u16(out + 2, static_cast<uint16_t>(n));
  return page;
}

// A page for a branch of n keys in `size` bytes: its header written, the bytes past `size` zeroed.
Result<WritablePage> new_branch_page(size_t n, uint64_t size, PageAllocator& allocator, PageTracker* tracker) {
  VEXD_CHECK(size <= UINT32_MAX, "branch end offset beyond 32 bits");
  KQ_TRY_ASSIGN(WritablePage page, allocator.allocate(size, tracker, NewPageFill::Unset));
  uint8_t* out = page.mem_mut().data();
  std::memset(out + size, 0, static_cast<size_t>(page.mem().size() - size));
  out[0] = BRANCH;
  out[1] = 0;
  store_u16(out + 2, static_cast<uint16_t>(n));
  // These header bytes fall under the checksum, so they need a definite value.
  store_u32(out + 4, 0);
  return page;
}

}  // namespace

LeafBuilder::LeafBuilder(uint32_t kw, uint32_t vw, size_t capacity) : kw_(kw), vw_(vw) {
  pairs_.reserve(capacity);
  running_.reserve(capacity);
}

// Pairs are written in the order they are pushed and nothing here sorts them. The caller must push
// them in key order, or searches in the finished leaf will miss keys.
void LeafBuilder::push(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  VEXD_CHECK(kw_ == VARIABLE_WIDTH || key.size() == kw_, "key of a fixed-width type has another length");
  VEXD_CHECK(vw_ == VARIABLE_WIDTH || value.size() == vw_, "value of a fixed-width type has another length");
  pairs_.emplace_back(key, value);
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
  // A running total, so that the size of a range of pairs takes one subtraction. Pairs of 10, 20
  // and 30 bytes give 10, 30, 60.
  running_.push_back(total_key_bytes_ + total_value_bytes_);
}

// `positions` must be ascending and free of duplicates, because a single cursor follows it. On 5
// pairs, {1, 3} keeps 0, 2 and 4, while {3, 1} would drop only 3. False means an entry could not
// be read; the pairs before it have been pushed by then, so the builder should not be used
// further.
bool LeafBuilder::push_all_except(const LeafAccessor& leaf, std::span<const uint32_t> positions) {
  size_t skip = 0;
  for (uint32_t i = 0; i < leaf.num_pairs(); ++i) {
    if (skip < positions.size() && positions[skip] == i) {
      ++skip;
      continue;
    }
    auto k = leaf.key(i);
    auto v = leaf.value(i);
    if (!k || !v) return false;
    push(*k, *v);
  }
  return true;
}

// Page size for pairs [begin, end). With the running totals 10, 30, 60 and both sides variable,
// [1, 3) needs 4 + 8 * 2 + (60 - 10) = 70. An empty range is the bare header.
uint64_t LeafBuilder::required_bytes(size_t begin, size_t end) const {
  if (begin >= end) return 4;
  const uint64_t bytes = running_[end - 1] - (begin == 0 ? 0 : running_[begin - 1]);
  return 4 + uint64_t{offset_bytes(kw_) + offset_bytes(vw_)} * (end - begin) + bytes;
}

uint64_t LeafBuilder::required_bytes() const { return required_bytes(0, pairs_.size()); }

Result<WritablePage> LeafBuilder::write(size_t begin, size_t end, PageAllocator& allocator,
                                        PageTracker* tracker) const {
  const size_t n = end - begin;
  const uint64_t size = required_bytes(begin, end);
  KQ_TRY_ASSIGN(WritablePage page, new_leaf_page(n, size, allocator, tracker));
  uint8_t* out = page.mem_mut().data();
  const uint32_t ok = offset_bytes(kw_);
  const uint32_t ov = offset_bytes(vw_);
  uint64_t key_bytes = 0;
  // The values start right after the last key, so the key bytes must be summed before the single
  // pass below can place both.
  for (size_t i = begin; i < end; ++i) key_bytes += pairs_[i].first.size();
  uint32_t pk = static_cast<uint32_t>(4 + (ok + ov) * n);
  uint32_t pv = static_cast<uint32_t>(pk + key_bytes);
  for (size_t i = begin; i < end; ++i) {
    const auto& [k, v] = pairs_[i];
    // An empty span may have a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!k.empty()) std::memcpy(out + pk, k.data(), k.size());
    pk += static_cast<uint32_t>(k.size());
    // Stored after `pk` has moved on, because the tables hold ends and not starts. Slots count
    // from the page's own first pair, hence i - begin.
    if (ok) store_u32(out + 4 + 4 * (i - begin), pk);
    if (!v.empty()) std::memcpy(out + pv, v.data(), v.size());
    pv += static_cast<uint32_t>(v.size());
    if (ov) store_u32(out + 4 + ok * n + 4 * (i - begin), pv);
  }
  // The page came unfilled, so a mismatch here would leave unwritten bytes inside the leaf or mean
  // that the write ran past its size.
  VEXD_CHECK(pv == size, "leaf writer did not fill the page it was sized for");
  return page;
}

Result<WritablePage> LeafBuilder::build(PageAllocator& allocator, PageTracker* tracker) const {
  return write(0, pairs_.size(), allocator, tracker);
}

// Cuts the pairs in two at about half of their bytes, offset slots not counted. For pairs of 10,
// 20, 30 and 40 bytes half is 50; the scan passes 10 and 30 and stops at the third pair, so three
// go to the first page and one to the second. Stopping at e - 2 at the latest leaves the second
// page a pair even if the last one is huge.
Result<SplitPages> LeafBuilder::build_split(PageAllocator& allocator, PageTracker* tracker) const {
  const size_t e = pairs_.size();
  VEXD_CHECK(e >= 2, "a leaf split needs two pairs");
  VEXD_CHECK(e <= 2 * size_t{MAX_PAIRS}, "assertion failed: self.pairs.len() <= 2 * max_pairs");
  const uint64_t half = running_[e - 1] / 2;
  size_t k = 0;
  while (k < e - 2 && running_[k] < half) ++k;
  size_t count = std::min<size_t>(k + 1, MAX_PAIRS);
  // Keeps the second page within its own pair limit: 70000 pairs need at least 70000 - 65535 =
  // 4465 in the first.
  if (e > MAX_PAIRS) count = std::max(count, e - MAX_PAIRS);
  KQ_TRY_ASSIGN(WritablePage first, write(0, count, allocator, tracker));
  KQ_TRY_ASSIGN(WritablePage second, write(count, e, allocator, tracker));
  // The separator is the largest key of the first page, so a key equal to it belongs to the left.
  const auto& sep = pairs_[count - 1].first;
  return SplitPages{std::move(first), std::vector<uint8_t>(sep.begin(), sep.end()), std::move(second),
                    static_cast<uint32_t>(count)};
}

// ---- BranchBuilder ----

BranchBuilder::BranchBuilder(uint32_t kw, size_t child_capacity) : kw_(kw) {
  children_.reserve(child_capacity);
  // A branch has one key fewer than children; the test keeps a capacity of 0 from wrapping.
  keys_.reserve(child_capacity > 0 ? child_capacity - 1 : 0);
}

// Children and keys are kept in separate lists, so adding all children first does not disturb
// their pairing. False means a key could not be read, and by then the children are already in, so
// the builder must be abandoned.
bool BranchBuilder::push_all(const BranchAccessor& branch) {
  for (uint32_t i = 0; i < branch.count_children(); ++i)
    push_child(branch.child_page(i), branch.child_checksum(i));
  for (uint32_t i = 0; i < branch.num_keys(); ++i) {
    auto k = branch.key(i);
    if (!k) return false;
    push_key(*k);
  }
  return true;
}

// Takes a position in the builder, not in a source page. The keys and the required size stay as
// they are.
void BranchBuilder::replace_child(size_t i, PageNumber page, u128 checksum) {
  VEXD_CHECK(i < children_.size(), "replaced child is beyond the children collected");
  children_[i] = {page, checksum};
}

// Per key 16 bytes of checksum, 8 of page number and, for variable keys, 4 of end offset. The 32
// are the header and the one extra child. Variable keys of 5 and 7 bytes need 12 + 56 + 32 = 100.
uint64_t BranchBuilder::required_bytes() const {
  const uint64_t per_key = kw_ == VARIABLE_WIDTH ? 28 : 24;
  return total_key_bytes_ + per_key * keys_.size() + 32;
}

// Writes keys [kb, ke) with children kb to ke inclusive, one more than the keys. The two lists are
// indexed from the same base, so child kb + c stands to the left of key kb + c.
Result<WritablePage> BranchBuilder::write(size_t kb, size_t ke, PageAllocator& allocator,
                                          PageTracker* tracker) const {
  const size_t n = ke - kb;
  // A lone child can't be stored as a branch; to_deletion_result hands such a child back instead.
  VEXD_CHECK(n > 0, "assertion failed: num_keys > 0");
  VEXD_CHECK(n <= MAX_PAIRS, "a branch holds at most 65535 keys");
  uint64_t key_bytes = 0;
  for (size_t i = kb; i < ke; ++i) key_bytes += keys_[i].size();
  const bool var = kw_ == VARIABLE_WIDTH;
  const uint64_t size = key_bytes + (var ? 28 : 24) * uint64_t{n} + 32;
  KQ_TRY_ASSIGN(WritablePage page, new_branch_page(n, size, allocator, tracker));
  uint8_t* out = page.mem_mut().data();
  for (size_t c = 0; c <= n; ++c) {
    const auto& [child, checksum] = children_[kb + c];
    store_u128(out + 8 + 16 * c, checksum);
    store_u64(out + 16 * n + 24 + 8 * c, child.to_le());
  }
  // Keys begin after the tables: three variable keys put the first at 28 * 3 + 32 = 116.
  uint32_t at = static_cast<uint32_t>((var ? 28 : 24) * n + 32);
  for (size_t i = kb; i < ke; ++i) {
    const auto& k = keys_[i];
    VEXD_CHECK(var || k.size() == kw_, "key of a fixed-width type has another length");
    if (!k.empty()) std::memcpy(out + at, k.data(), k.size());
    at += static_cast<uint32_t>(k.size());
    if (var) store_u32(out + 24 * n + 32 + 4 * (i - kb), at);
  }
  return page;
}

Result<WritablePage> BranchBuilder::build(PageAllocator& allocator, PageTracker* tracker) const {
  VEXD_CHECK(children_.size() == keys_.size() + 1, "a branch has one child more than keys");
  return write(0, keys_.size(), allocator, tracker);
}

// Splits by key count and not by bytes. The middle key goes into neither page but is returned as
// the separator: of 5 keys, the first page gets keys 0 and 1 with children 0 to 2, the second keys
// 3 and 4 with children 3 to 5, and key 2 moves up.
Result<SplitPages> BranchBuilder::build_split(PageAllocator& allocator, PageTracker* tracker) const {
  VEXD_CHECK(children_.size() == keys_.size() + 1, "a branch has one child more than keys");
  // Once the middle key is taken out, three is the fewest that leaves each page a key.
  VEXD_CHECK(keys_.size() >= 3, "assertion failed: self.keys.len() >= 3");
  const size_t m = keys_.size() / 2;
  KQ_TRY_ASSIGN(WritablePage first, write(0, m, allocator, tracker));
  KQ_TRY_ASSIGN(WritablePage second, write(m + 1, keys_.size(), allocator, tracker));
  return SplitPages{std::move(first), std::vector<uint8_t>(keys_[m].begin(), keys_[m].end()),
                    std::move(second), 0};
}

// Chooses the form in which a branch that lost something goes back to its caller: a single child
// by itself, loose children and keys when they would fill too little of a page, or a newly written
// page.
Result<DeletionResult> BranchBuilder::to_deletion_result(uint32_t page_size, PageAllocator& allocator,
                                                         PageTracker* tracker) const {
  VEXD_CHECK(!children_.empty(), "a branch result needs a child");
  if (children_.size() == 1) return DeletionResult::deleted_branch(children_[0].first, children_[0].second);
  // For a 4096-byte page the bound is 1365, so 1364 bytes are returned loose and 1365 get a page.
  if (required_bytes() < page_size / 3) {
    std::vector<std::vector<uint8_t>> owned;
    owned.reserve(keys_.size());
    // The keys are copied, so the result does not depend on the bytes the builder took them from.
    for (const auto& k : keys_) owned.emplace_back(k.begin(), k.end());
    return DeletionResult::partial_branch(children_, std::move(owned));
  }
  KQ_TRY_ASSIGN(WritablePage page, build(allocator, tracker));
  return DeletionResult::subtree(page.page);
}

// Copies a branch while child `i` gives way to `left`, `separator` and `right`, moving whole
// blocks instead of decoding each key. With two keys and i = 1 the children become c0, left,
// right, c2 and the keys k0, separator, k1. The source branch is only read.
Result<WritablePage> build_branch_with_split_child(const BranchAccessor& branch, uint32_t kw, uint32_t i,
                                                   PageNumber left, u128 left_checksum,
                                                   std::span<const uint8_t> separator, PageNumber right,
                                                   u128 right_checksum, PageAllocator& allocator,
                                                   PageTracker* tracker) {
  const bool var = kw == VARIABLE_WIDTH;
  const uint32_t k = branch.num_keys();
  VEXD_CHECK(i <= k, "split child is beyond the branch");
  VEXD_CHECK(var || separator.size() == kw, "key of a fixed-width type has another length");
  const uint32_t n = k + 1;
  VEXD_CHECK(n <= MAX_PAIRS, "a branch holds at most 65535 keys");
  const uint64_t per_key = var ? 28 : 24;
  // The length in use bounds the block copies below, so the branch must have a readable last key.
  const std::optional<uint32_t> used = branch.used_length();
  VEXD_CHECK(used.has_value(), "split child of a damaged branch");
  const uint8_t* in = branch.page().data();
  const uint64_t old_keys = per_key * k + 32, new_keys = per_key * n + 32;
  // What is left of the used length once the tables are taken off: the bytes of the old keys.
  const uint64_t key_bytes = *used - old_keys;
  const uint64_t size = key_bytes + separator.size() + new_keys;
  KQ_TRY_ASSIGN(WritablePage page, new_branch_page(n, size, allocator, tracker));
  uint8_t* out = page.mem_mut().data();
  // Checksums, then page numbers (re-encoded, as the builder stores what it decoded).
  std::memcpy(out + 8, in + 8, 16 * size_t{i});
  store_u128(out + 8 + 16 * size_t{i}, left_checksum);
  store_u128(out + 8 + 16 * size_t{i + 1}, right_checksum);
  // Resumes at old child i + 1, so the checksum of the child that was split is dropped. For i = k
  // the count is 0.
  std::memcpy(out + 8 + 16 * size_t{i + 2}, in + 8 + 16 * size_t{i + 1}, 16 * size_t{k - i});
  uint8_t* children = out + 16 * size_t{n} + 24;
  for (uint32_t c = 0; c < i; ++c) store_u64(children + 8 * size_t{c}, branch.child_page(c).to_le());
  store_u64(children + 8 * size_t{i}, left.to_le());
  store_u64(children + 8 * size_t{i + 1}, right.to_le());
  for (uint32_t c = i + 1; c <= k; ++c) store_u64(children + 8 * size_t{c + 1}, branch.child_page(c).to_le());
  // Keys: those before i, the separator, the rest; end offsets move with the key area.
  const uint64_t before = i == 0 ? 0 : static_cast<uint64_t>(branch.key(i - 1)->data() + branch.key(i - 1)->size() - in) - old_keys;
  std::memcpy(out + new_keys, in + old_keys, static_cast<size_t>(before));
  if (!separator.empty()) std::memcpy(out + new_keys + before, separator.data(), separator.size());
  std::memcpy(out + new_keys + before + separator.size(), in + old_keys + before, static_cast<size_t>(key_bytes - before));
  if (var) {
    const uint8_t* old_ends = in + 24 * size_t{k} + 32;
    uint8_t* ends = out + 24 * size_t{n} + 32;
    // One more key widens the tables by 28 bytes. Keys before the separator move by that much, and
    // those after it by its length as well: with a 6-byte separator, 28 and 34.
    const uint32_t shift = static_cast<uint32_t>(new_keys - old_keys);
    const uint32_t after = static_cast<uint32_t>(shift + separator.size());
    for (uint32_t j = 0; j < i; ++j) store_u32(ends + 4 * size_t{j}, load_u32(old_ends + 4 * size_t{j}) + shift);
    store_u32(ends + 4 * size_t{i}, static_cast<uint32_t>(new_keys + before + separator.size()));
    for (uint32_t j = i; j < k; ++j) store_u32(ends + 4 * size_t{j + 1}, load_u32(old_ends + 4 * size_t{j}) + after);
  }
  return page;
}

// ---- LeafWithNewPair ----

LeafWithNewPair::LeafWithNewPair(const LeafAccessor& leaf, uint32_t kw, uint32_t vw, uint32_t pos,
                                 std::span<const uint8_t> key, std::span<const uint8_t> value)
    : page_(leaf.page()), kw_(kw), vw_(vw), n_(leaf.num_pairs()), pos_(pos), key_(key), value_(value) {
  // `pos` is the index the new pair will have, so it may equal the old count, which appends. The
  // class then numbers the pairs as if the new one were already in place.
  VEXD_CHECK(n_ >= 1 && pos <= n_, "new pair beyond the leaf");
  VEXD_CHECK(kw == VARIABLE_WIDTH || key.size() == kw, "key of a fixed-width type has another length");
  VEXD_CHECK(vw == VARIABLE_WIDTH || value.size() == vw, "value of a fixed-width type has another length");
  key_base_ = 4 + (offset_bytes(kw) + offset_bytes(vw)) * n_;
  // The start of key n_ is the end of the last old key, and that is where the values begin.
  value_base_ = key_start(n_);
}

// The same sum as in LeafBuilder, with `running` counted over the merged numbering, new pair
// included.
uint64_t LeafWithNewPair::required_bytes(size_t begin, size_t end) const {
  if (begin >= end) return 4;
  const uint64_t bytes = running(end - 1) - (begin == 0 ? 0 : running(begin - 1));
  return 4 + uint64_t{offset_bytes(kw_) + offset_bytes(vw_)} * (end - begin) + bytes;
}

Result<WritablePage> LeafWithNewPair::write(size_t begin, size_t end, PageAllocator& allocator,
                                            PageTracker* tracker) const {
  const size_t n = end - begin;
  const uint64_t size = required_bytes(begin, end);
  KQ_TRY_ASSIGN(WritablePage page, new_leaf_page(n, size, allocator, tracker));
  uint8_t* out = page.mem_mut().data();
  const uint8_t* in = page_.data();
  const uint32_t ok = offset_bytes(kw_), ov = offset_bytes(vw_);
  // Old pairs [a0, a1) come before the new pair, old pairs [b0, b1) after it.
  const uint32_t b = static_cast<uint32_t>(begin), e = static_cast<uint32_t>(end);
  // Translates merged positions into old ones; past the new pair an old index is one lower. With 4
  // old pairs and pos_ = 2, write(0, 3) takes old pairs 0 and 1 and the new one, while write(3, 5)
  // takes old pairs 2 and 3. The max calls turn a part that does not apply into an empty range.
  const uint32_t a0 = b, a1 = std::max(b, std::min(e, pos_));
  const bool with_new = b <= pos_ && pos_ < e;
  const uint32_t b0 = std::max(b, pos_ + 1) - 1, b1 = std::max(b0, e - 1);
  const uint64_t key_bytes = uint64_t{key_start(a1) - key_start(a0)} + (with_new ? key_.size() : 0) +
                             (key_start(b1) - key_start(b0));
  uint8_t* key_ends = out + 4;
  uint8_t* value_ends = out + 4 + size_t{ok} * n;
  uint32_t slot = 0;
  uint32_t pk = static_cast<uint32_t>(4 + (ok + ov) * n);
  uint32_t pv = static_cast<uint32_t>(pk + key_bytes);
  // Copies old pairs [from, to) as two blocks; their end offsets move with them.
  auto run = [&](uint32_t from, uint32_t to) {
    if (from >= to) return;
    const uint32_t ks = key_start(from), vs = value_start(from);
    std::memcpy(out + pk, in + ks, key_start(to) - ks);
    std::memcpy(out + pv, in + vs, value_start(to) - vs);
    for (uint32_t i = from; i < to; ++i, ++slot) {
      // `pk` and `pv` still mark where the block begins, so an old end is rebased by its distance
      // from the block's old start. They move on only after the loop.
      if (ok) store_u32(key_ends + 4 * size_t{slot}, key_start(i + 1) - ks + pk);
      if (ov) store_u32(value_ends + 4 * size_t{slot}, value_start(i + 1) - vs + pv);
    }
    pk += key_start(to) - ks;
    pv += value_start(to) - vs;
  };
  // The three parts must be written in this order, since `slot`, `pk` and `pv` run on from one to
  // the next.
  run(a0, a1);
  if (with_new) {
    if (!key_.empty()) std::memcpy(out + pk, key_.data(), key_.size());
    if (!value_.empty()) std::memcpy(out + pv, value_.data(), value_.size());
    pk += static_cast<uint32_t>(key_.size());
    pv += static_cast<uint32_t>(value_.size());
    if (ok) store_u32(key_ends + 4 * size_t{slot}, pk);
    if (ov) store_u32(value_ends + 4 * size_t{slot}, pv);
    ++slot;
  }
  run(b0, b1);
  VEXD_CHECK(slot == n && pv == size, "leaf writer did not fill the page it was sized for");
  return page;
}

Result<WritablePage> LeafWithNewPair::build(PageAllocator& allocator, PageTracker* tracker) const {
  return write(0, len(), allocator, tracker);
}

// Works out the cut from the merged sizes, so the oversized leaf never has to be assembled first.
Result<SplitPages> LeafWithNewPair::build_split(PageAllocator& allocator, PageTracker* tracker) const {
  // The split rule of LeafBuilder::build_split.
  const size_t e = len();
  VEXD_CHECK(e >= 2, "a leaf split needs two pairs");
  const uint64_t half = running(e - 1) / 2;
  size_t k = 0;
  while (k < e - 2 && running(k) < half) ++k;
  size_t count = std::min<size_t>(k + 1, MAX_PAIRS);
  if (e > MAX_PAIRS) count = std::max(count, e - MAX_PAIRS);
  KQ_TRY_ASSIGN(WritablePage first, write(0, count, allocator, tracker));
  KQ_TRY_ASSIGN(WritablePage second, write(count, e, allocator, tracker));
  const uint32_t last = static_cast<uint32_t>(count - 1);
  std::vector<uint8_t> separator;
  // The separator is the first page's last key. It may be the new key, which is not in the old
  // page and has to come from `key_`.
  if (last == pos_) {
    separator.assign(key_.begin(), key_.end());
  } else {
    // Back to an index in the old page: with pos_ = 2, merged pair 3 is old pair 2.
    const uint32_t old = last < pos_ ? last : last - 1;
    separator.assign(page_.begin() + key_start(old), page_.begin() + key_start(old + 1));
  }
  return SplitPages{std::move(first), std::move(separator), std::move(second), static_cast<uint32_t>(count)};
}

// ---- LeafMutator ----

LeafMutator::LeafMutator(std::span<uint8_t> page, uint32_t kw, uint32_t vw)
    : page_(page), kw_(kw), vw_(vw) {
  VEXD_CHECK(!page.empty() && page[0] == LEAF, "in-place leaf edit of a page that is not a leaf");
}

// The pair count is passed in because the position of the tables and of fixed-width keys depends
// on it. With 8-byte keys, variable values and n = 3, key 1 ends at 4 + 12 + 16 = 32.
uint32_t LeafMutator::key_end(uint32_t n, uint32_t i) const {
  const uint32_t g = offset_bytes(kw_) + offset_bytes(vw_);
  if (kw_ == VARIABLE_WIDTH) return load_u32(page_.data() + 4 + 4 * size_t{i});
  return 4 + g * n + (i + 1) * kw_;
}

uint32_t LeafMutator::key_start(uint32_t n, uint32_t i) const {
  const uint32_t g = offset_bytes(kw_) + offset_bytes(vw_);
  return i == 0 ? 4 + g * n : key_end(n, i - 1);
}

uint32_t LeafMutator::value_end(uint32_t n, uint32_t i) const {
  if (vw_ == VARIABLE_WIDTH) return load_u32(page_.data() + 4 + offset_bytes(kw_) * size_t{n} + 4 * size_t{i});
  // Fixed-width values are counted from the end of the last key, which is itself looked up if keys
  // are variable.
  return key_end(n, n - 1) + (i + 1) * vw_;
}

uint32_t LeafMutator::value_start(uint32_t n, uint32_t i) const {
  return i == 0 ? key_end(n, n - 1) : value_end(n, i - 1);
}

// Adds `delta` to `count` end offsets that start at byte `at` of the page. It changes only the
// table; moving the bytes the offsets describe is up to the caller.
void LeafMutator::shift_ends(size_t at, uint32_t count, int64_t delta) {
  if (count == 0) return;
  VEXD_CHECK(at + 4 * size_t{count} <= page_.size(), "leaf end offsets lie outside the page");
  uint8_t* p = page_.data() + at;
  // Negated in unsigned arithmetic, where even the smallest int64_t has a defined result.
  const uint64_t magnitude = delta < 0 ? uint64_t(0) - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
  VEXD_CHECK(magnitude <= UINT32_MAX, "leaf end offset out of range");
  const bool wrapped = shift_end_offsets(p, count, static_cast<uint32_t>(magnitude), delta < 0);
  VEXD_CHECK(!wrapped, "leaf end offset out of range");
}

void LeafMutator::move(uint64_t from, uint64_t to, uint64_t len) {
  if (len == 0 || from == to) return;
  VEXD_CHECK(from + len <= page_.size() && to + len <= page_.size(), "leaf move outside the page");
  // Source and target usually overlap, since blocks slide by a few bytes, so memcpy would not do.
  std::memmove(page_.data() + to, page_.data() + from, len);
}

// Takes a pair out by lowering the end offsets and then closing the gaps. With variable keys and
// values, removing a 5-byte key and a 10-byte value lowers the key ends before it by 8 and those
// after it by 13, the value ends before it by 13 and those after it by 23.
void LeafMutator::remove(uint32_t i) {
  const uint32_t n = num_pairs();
  VEXD_CHECK(i < n, "assertion failed: i < num_pairs");
  // The last pair can't be taken out in place, because a leaf with no pairs counts as corrupted.
  VEXD_CHECK(n > 1, "assertion failed: num_pairs > 1");
  const uint32_t ok = offset_bytes(kw_), ov = offset_bytes(vw_), g = ok + ov;
  // All old positions are read before the first write, since the offsets stop describing the old
  // layout once they are shifted.
  const uint64_t ks = key_start(n, i), ke = key_end(n, i);
  const uint64_t vs = value_start(n, i), ve = value_end(n, i);
  const uint64_t total = value_end(n, n - 1);
  const int64_t kl = static_cast<int64_t>(ke - ks), vl = static_cast<int64_t>(ve - vs);
  const size_t key_ends = 4, value_ends = 4 + size_t{ok} * n;
  if (ok) {
    // The offsets are adjusted while still in their old slots; the moves below then carry them to
    // their new ones.
    shift_ends(key_ends, i, -int64_t{g});
    shift_ends(key_ends + 4 * size_t{i + 1}, n - i - 1, -int64_t{g} - kl);
  }
  if (ov) {
    shift_ends(value_ends, i, -int64_t{g} - kl);
    shift_ends(value_ends + 4 * size_t{i + 1}, n - i - 1, -int64_t{g} - kl - vl);
  }
  store_u16(page_.data() + 2, static_cast<uint16_t>(n - 1));
  const uint64_t K_i = 4 + uint64_t{ok} * i, K_i1 = K_i + ok;
  const uint64_t V_i = 4 + uint64_t{ok} * n + uint64_t{ov} * i, V_i1 = V_i + ov;
  // Four blocks close up over the removed key slot, value slot, key and value. They go from left
  // to right because each moves down; the other order would overwrite bytes not yet moved.
  uint64_t to = K_i;
  move(K_i1, to, V_i - K_i1);
  to += V_i - K_i1;
  move(V_i1, to, ks - V_i1);
  to += ks - V_i1;
  move(ke, to, vs - ke);
  to += vs - ke;
  // The bytes past the new end keep their old content, which the checksum does not reach.
  move(ve, to, total - ve);
}

// Opens gaps for a key slot, a value slot, a key and a value, then fixes the offsets. `key` and
// `value` must not point into this page, since bytes are moved before they are copied in.
void LeafMutator::insert(uint32_t i, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const uint32_t n = num_pairs();
  VEXD_CHECK(n >= 1, "in-place insert into an empty leaf");
  VEXD_CHECK(n < MAX_PAIRS, "in-place insert into a full leaf");
  VEXD_CHECK(i <= n, "in-place insert position beyond the leaf");
  VEXD_CHECK(kw_ == VARIABLE_WIDTH || key.size() == kw_, "key of a fixed-width type has another length");
  VEXD_CHECK(vw_ == VARIABLE_WIDTH || value.size() == vw_, "value of a fixed-width type has another length");
  const uint32_t ok = offset_bytes(kw_), ov = offset_bytes(vw_), g = ok + ov;
  const uint64_t kl = key.size(), vl = value.size();
  const uint64_t total = value_end(n, n - 1);
  // Only the space is tested here; the caller must know beforehand that the pair fits, or split
  // the leaf instead.
  VEXD_CHECK(total + kl + vl + g <= page_.size(), "in-place insert beyond the page");
  const uint64_t VS = i == n ? total : value_start(n, i);
  const uint64_t KS = i == n ? key_end(n, n - 1) : key_start(n, i);
  const uint64_t K_i = 4 + uint64_t{ok} * i;
  const uint64_t V_i = 4 + uint64_t{ok} * n + uint64_t{ov} * i;
  store_u16(page_.data() + 2, static_cast<uint16_t>(n + 1));
  // Blocks move up, so the rightmost goes first; starting at the left would overwrite bytes still
  // to be moved.
  move(VS, VS + g + kl + vl, total - VS);
  if (vl) std::memcpy(page_.data() + VS + g + kl, value.data(), vl);
  move(KS, KS + g + kl, VS - KS);
  if (kl) std::memcpy(page_.data() + KS + g, key.data(), kl);
  move(V_i, V_i + g, KS - V_i);
  move(K_i, K_i + ok, V_i - K_i);
  // The end offsets in their new places: those before the new pair's key end, those between it
  // and the new pair's value end (key ends after it, then value ends before it: one run), and
  // those after it.
  const size_t new_value_ends = 4 + size_t{ok} * (n + 1);
  // From here on the offsets are in their new slots but hold old values. A 5-byte key and 10-byte
  // value with both sides variable add 8 to the key ends before the pair, 13 to the middle run and
  // 23 to the value ends after it.
  if (ok) shift_ends(4, i, g);
  // For 3 old pairs, i = 1 and both sides variable, the run spans bytes 12 to 24: two key ends and
  // one value end. If neither side has offsets it is empty.
  const size_t middle = ok ? 4 + 4 * (size_t{i} + 1) : new_value_ends;
  const size_t middle_end = ov ? new_value_ends + 4 * size_t{i} : new_value_ends;
  shift_ends(middle, static_cast<uint32_t>((middle_end - middle) / 4), static_cast<int64_t>(g + kl));
  if (ov) shift_ends(new_value_ends + 4 * (size_t{i} + 1), n - i, static_cast<int64_t>(g + kl + vl));
  // The new pair's own slots are written last; the shifts above leave them out, and until now they
  // hold leftover bytes.
  if (ok) store_u32(page_.data() + K_i, static_cast<uint32_t>(KS + g + kl));
  if (ov) store_u32(page_.data() + new_value_ends + 4 * uint64_t{i}, static_cast<uint32_t>(VS + g + kl + vl));
}

// Changes one value and leaves the keys and the count alone. Only what lies behind the value
// moves, by the difference in length, which may be negative. `value` must not point into this
// page.
void LeafMutator::replace_value(uint32_t i, std::span<const uint8_t> value) {
  const uint32_t n = num_pairs();
  VEXD_CHECK(n >= 1 && i < n, "in-place replace beyond the leaf");
  VEXD_CHECK(vw_ == VARIABLE_WIDTH || value.size() == vw_, "value of a fixed-width type has another length");
  const uint64_t vs = value_start(n, i), ve = value_end(n, i);
  const uint64_t total = value_end(n, n - 1);
  const int64_t d = static_cast<int64_t>(value.size()) - static_cast<int64_t>(ve - vs);
  VEXD_CHECK(static_cast<int64_t>(total) + d <= static_cast<int64_t>(page_.size()),
             "in-place replace beyond the page");
  // Value i's own end is included, so n - i offsets change. For fixed-width values the difference
  // is 0 and there is no table.
  if (vw_ == VARIABLE_WIDTH) shift_ends(4 + size_t{offset_bytes(kw_)} * n + 4 * size_t{i}, n - i, d);
  // The tail moves before the copy, or a longer value would overwrite the start of the next one.
  move(ve, static_cast<uint64_t>(static_cast<int64_t>(ve) + d), total - ve);
  if (!value.empty()) std::memcpy(page_.data() + vs, value.data(), value.size());
}

// Tells in advance whether replace_value would pass its space check. With 4000 of 4096 bytes used
// and an old value of 100, a new one of 150 fits at 4050, and one of 200 does not at 4100. An
// unreadable entry counts as not fitting.
bool leaf_replacement_fits(const LeafAccessor& leaf, uint32_t i, uint64_t new_length) {
  auto r = leaf.value_range(i);
  auto total = leaf.total_length();
  if (!r || !total) return false;
  const uint64_t new_total = uint64_t{*total} - r->len() + new_length;
  return new_total <= UINT32_MAX && new_total <= leaf.page().size();
}

// ---- BranchMutator ----

BranchMutator::BranchMutator(std::span<uint8_t> page) : page_(page) {
  VEXD_CHECK(page.size() >= 8 && page[0] == BRANCH, "in-place branch edit of a page that is not a branch");
}

// Checksum and number lie in two separate tables: for n = 2 and i = 1 they go to bytes 24 and 64.
void BranchMutator::write_child_page(uint32_t i, PageNumber page, u128 checksum) {
  const uint32_t n = load_u16(page_.data() + 2);
  VEXD_CHECK(i <= n, "child index beyond the branch");
  // The number table comes after the checksums, so checking the end of its slot covers both
  // writes.
  VEXD_CHECK(8 + 16 * (uint64_t{n} + 1) + 8 * (uint64_t{i} + 1) <= page_.size(), "child slot outside the page");
  store_u128(page_.data() + 8 + 16 * size_t{i}, checksum);
  store_u64(page_.data() + 8 + 16 * (size_t{n} + 1) + 8 * size_t{i}, page.to_le());
}

// ---- AccessGuard ----

AccessGuard AccessGuard::over_page(CachedPage page, ByteRange range) {
  VEXD_CHECK(range.start <= range.end && range.end <= page.len, "guard range outside its page");
  return AccessGuard(Holder(std::in_place_index<0>, std::move(page)), range);
}

// The entry stays in the page, and readable through the guard, until the guard is destroyed or
// assigned to; only then is it removed. Until that happens the page still counts the pair.
AccessGuard AccessGuard::over_writable(WritablePage page, ByteRange range, RemoveOnDrop remove) {
  VEXD_CHECK(range.start <= range.end && range.end <= page.buffer.len(), "guard range outside its page");
  AccessGuard g(Holder(std::in_place_index<1>, std::move(page)), range);
  g.remove_ = remove;
  return g;
}

AccessGuard AccessGuard::owned(std::vector<uint8_t> bytes) {
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  return AccessGuard(Holder(std::in_place_index<2>, std::move(bytes)), ByteRange{0, len});
}

AccessGuard::AccessGuard(AccessGuard&& other) noexcept
    : holder_(std::move(other.holder_)), range_(other.range_), remove_(other.remove_) {
  // The removal must pass to exactly one guard. If both kept it, the second would take out
  // whichever pair had slid into the position.
  other.remove_.reset();
}

AccessGuard& AccessGuard::operator=(AccessGuard&& other) noexcept {
  if (this != &other) {
    // A removal pending on the old page is carried out first, as the next line gives that page up.
    release();
    holder_ = std::move(other.holder_);
    range_ = other.range_;
    remove_ = other.remove_;
    other.remove_.reset();
  }
  return *this;
}

AccessGuard::~AccessGuard() { release(); }

void AccessGuard::release() {
  if (!remove_) return;
  const RemoveOnDrop r = *remove_;
  // Cleared before the removal is done, so it can't be carried out twice.
  remove_.reset();
  // Only a guard over a writable page can owe a removal.
  auto* page = std::get_if<1>(&holder_);
  VEXD_CHECK(page != nullptr, "internal error: entered unreachable code");
  LeafMutator(page->mem_mut(), r.key_width, r.value_width).remove(r.position);
}

// The span points into what the guard holds, so it must not be used after the guard is gone.
std::span<const uint8_t> AccessGuard::value() const {
  std::span<const uint8_t> bytes;
  switch (holder_.index()) {
    case 0:
      bytes = std::get<0>(holder_).memory();
      break;
    case 1:
      bytes = std::get<1>(holder_).mem();
      break;
    default:
      bytes = std::get<2>(holder_);
      break;
  }
  VEXD_CHECK(range_.end <= bytes.size(), "guard range outside its page");
  return bytes.subspan(range_.start, range_.len());
}

uint64_t AccessGuard::value_u64() const {
  const auto bytes = value();
  VEXD_CHECK(bytes.size() == 8, "a 64-bit read of a guard that does not hold 8 bytes");
  return load_u64(bytes.data());
}

// ---- DeletionResult ----

DeletionResult DeletionResult::partial_leaf(CachedPage page, std::vector<uint32_t> positions) {
  // The number is read here, before the page is moved into the result on the next line.
  DeletionResult r(Kind::PartialLeaf, page.page);
  r.leaf_ = std::move(page);
  r.positions_ = std::move(positions);
  return r;
}

// Carries loose parts and no page of its own, so the page number is left at its default.
// `children` holds one entry more than `keys`.
DeletionResult DeletionResult::partial_branch(std::vector<std::pair<PageNumber, u128>> children,
                                              std::vector<std::vector<uint8_t>> keys) {
  DeletionResult r(Kind::PartialBranch, {});
  r.children_ = std::move(children);
  r.keys_ = std::move(keys);
  return r;
}

DeletionResult DeletionResult::deleted_branch(PageNumber child, u128 checksum) {
  DeletionResult r(Kind::DeletedBranch, child);
  r.checksum_ = checksum;
  return r;
}

// ---- FreedPageList ----

void FreedPageList::append(std::vector<PageNumber>& pages) {
  if (pages.empty()) return;
  std::lock_guard guard(lock_);
  pages_.insert(pages_.end(), pages.begin(), pages.end());
  // The caller's list is emptied, so using it again can't add the same pages twice.
  pages.clear();
}

std::vector<PageNumber> FreedPageList::take() {
  std::lock_guard guard(lock_);
  std::vector<PageNumber> out;
  // The swap under the lock empties the list as it is read, so a page appended at the same time
  // lands either in this batch or in the next, and never in both.
  out.swap(pages_);
  return out;
}

// Only a snapshot: another thread may append or take as soon as the lock is released.
size_t FreedPageList::size() const {
  std::lock_guard guard(lock_);
  return pages_.size();
}

}  // namespace vexd
