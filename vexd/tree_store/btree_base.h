// B-tree pages: their byte formats, the read views, the builders of fresh pages, the in-place
// editors of pages the running transaction wrote, and the guards through which values are
// read and written inside pages. All integers are little-endian; offsets are absolute from
// the start of the page. A page spans page_size << order bytes; bytes after its used length
// carry nothing (in-place edits may leave stale bytes there, which no checksum covers).
//
// Leaf (n = num_pairs, 1 <= n <= 65535; g = 4 per variable-width item type):
//   0   1  type 1 (LEAF)
//   1   1  0
//   2   2  n
//   4  4n  key end offsets          (variable-width keys only)
//   ..  4n  value end offsets       (variable-width values only)
//   4+g*n   keys 0..n-1, back to back; then values 0..n-1, back to back
//   Used length = end of the last value. Keys strictly ascend in the tree's key order.
//
// Branch (n = num_keys, 1 <= n <= 65535; n + 1 children):
//   0        1  type 2 (BRANCH)
//   1        1  0
//   2        2  n
//   4        4  0
//   8+16i   16  checksum of child i (XXH3-128 of its used bytes, or DEFERRED_CHECKSUM)
//   16n+24+8i 8 packed page number of child i
//   24n+32+4i 4 end offset of key i    (variable-width keys only)
//   24n+32 (fixed) or 28n+32 (variable): keys 0..n-1
//   Child i holds the keys <= key i (> key i-1); child n the keys > key n-1.
//
// Pages read from the file are trusted only as far as the views check them: LeafAccessor
// and BranchAccessor::open check the header, every range they hand out lies inside the page,
// and a committed page is checked whole (fully_valid) before its bytes are copied into a page
// that is later edited in place. Damage is Corrupted, never a read outside a page.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vexd/endian.h"
#include "vexd/result.h"
#include "vexd/tree_store/page_store/page_manager.h"
#include "vexd/types.h"

namespace vexd {

inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;
inline constexpr uint32_t MAX_PAIRS = 0xFFFF;  // pairs of a leaf, keys of a branch
inline constexpr uint32_t MAX_DEPTH = 128;     // pages on a root-to-leaf path
// Record values and index keys above this are refused (ValueTooLarge).
inline constexpr uint64_t MAX_ITEM_LENGTH = MAX_VALUE_LENGTH_GIB << 30;

constexpr uint32_t offset_bytes(uint32_t width) { return width == VARIABLE_WIDTH ? 4 : 0; }

StorageError depth_exceeded();
StorageError corrupted_page(PageNumber page, const char* what);

// The prefetch helpers are out of line: g++ takes a function that only prefetches for a pure
// one and drops its calls wherever it is not inlined at once (vexd_prefetch_emitted checks).

// A scan of a page reads lines all over it, each miss waiting on the one before: asking for
// the whole page (at most 8 KiB) at once lets the misses overlap.
void prefetch_page(std::span<const uint8_t> bytes);

// The lines a binary search of the page reads at most: its header, offset tables and keys,
// without a leaf's values or a branch's checksums and child table (one line of each is read
// once the search ends). A lookup reads ~10 of a leaf's 64 lines; asking for only these keeps
// the cache and the memory bus free for the rest. Reads the header and the end of the keys;
// every read and request stays inside the page.
void prefetch_search(std::span<const uint8_t> bytes, uint32_t key_width, uint32_t value_width);

// A leaf that an insert or a removal edits or copies: its used bytes are read or move, the
// rest of the page stays untouched except for the `extra` bytes a new pair adds. The first
// lines are requested before the header is read; a page that is not a leaf is requested
// whole, as prefetch_page.
void prefetch_leaf_edit(std::span<const uint8_t> bytes, uint32_t key_width, uint32_t value_width,
                        uint64_t extra);

struct ByteRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t len() const { return end - start; }
};

// ---- read views ----

class LeafAccessor {
 public:
  // Checks the type byte, that the leaf has pairs and that its offset arrays and fixed-width
  // sections lie inside the page.
  // Inline: every level of a descent opens its page; the error is built out of line.
  static Result<LeafAccessor> open(std::span<const uint8_t> page, uint32_t key_width,
                                   uint32_t value_width, PageNumber number) {
    if (page.size() >= 4 && page[0] == LEAF) {
      LeafAccessor leaf(page, key_width, value_width);
      const uint64_t n = leaf.n_;
      const uint64_t need = 4 + uint64_t{leaf.g()} * n + (key_width != VARIABLE_WIDTH ? n * key_width : 0);
      if (n != 0 && need <= page.size()) return leaf;
    }
    return open_error(page, key_width, value_width, number);
  }
  // Over a leaf this transaction wrote (its content is the engine's own).
  LeafAccessor(std::span<const uint8_t> page, uint32_t key_width, uint32_t value_width)
      : page_(page), kw_(key_width), vw_(value_width), n_(load_u16(page.data() + 2)) {}

  uint32_t num_pairs() const { return n_; }
  std::span<const uint8_t> page() const { return page_; }
  // Ranges of pair i; absent when i >= num_pairs or the range lies outside the page. The key
  // reads are inline: the binary search runs them on every step.
  std::optional<ByteRange> key_range(uint32_t i) const {
    if (i >= n_) return std::nullopt;
    const uint32_t start = i == 0 ? key_section_start() : key_end_unchecked(i - 1);
    const uint32_t end = key_end_unchecked(i);
    if (start > end || end > page_.size()) return std::nullopt;
    return ByteRange{start, end};
  }
  std::optional<ByteRange> value_range(uint32_t i) const {
    if (i >= n_) return std::nullopt;
    auto kse = key_section_end();
    if (!kse) return std::nullopt;
    const uint32_t start = i == 0 ? *kse : value_end_unchecked(i - 1, *kse);
    const uint32_t end = value_end_unchecked(i, *kse);
    if (start > end || end > page_.size()) return std::nullopt;
    return ByteRange{start, end};
  }
  std::optional<std::span<const uint8_t>> key(uint32_t i) const {
    auto r = key_range(i);
    if (!r) return std::nullopt;
    return page_.subspan(r->start, r->len());
  }
  std::optional<std::span<const uint8_t>> value(uint32_t i) const;
  // Start of value i for 0 <= i <= n (value_start(n) = total_length).
  std::optional<uint32_t> value_start(uint32_t i) const;
  std::optional<uint32_t> key_section_end() const {
    if (n_ == 0) return std::nullopt;
    const uint32_t end = key_end_unchecked(n_ - 1);
    if (end < key_section_start() || end > page_.size()) return std::nullopt;
    return end;
  }
  std::optional<uint32_t> total_length() const;
  // Key and value bytes of pairs [start, end).
  std::optional<uint64_t> length_of_pairs(uint32_t start, uint32_t end) const;
  // Every key and value range lies inside the page, one after the other.
  bool fully_valid() const;

  // Binary search: (position, found); absent when a key on the way lies outside the page.
  template <class Compare>
  std::optional<std::pair<uint32_t, bool>> find_key(std::span<const uint8_t> key, Compare compare) const {
    uint32_t lo = 0, hi = n_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      auto k = this->key(mid);
      if (!k) return std::nullopt;
      auto c = compare(key, *k);
      if (c > 0) {
        lo = mid + 1;
      } else if (c < 0) {
        hi = mid;
      } else {
        return std::pair{mid, true};
      }
    }
    return std::pair{lo, false};
  }

 private:
  // The error of the first check of open() that the page fails.
  [[gnu::cold]] static StorageError open_error(std::span<const uint8_t> page, uint32_t key_width,
                                               uint32_t value_width, PageNumber number);
  uint32_t g() const { return offset_bytes(kw_) + offset_bytes(vw_); }
  uint32_t key_section_start() const { return 4 + g() * n_; }
  uint32_t key_end_unchecked(uint32_t i) const {
    if (kw_ == VARIABLE_WIDTH) return load_u32(page_.data() + 4 + 4 * size_t{i});
    return key_section_start() + (i + 1) * kw_;
  }
  uint32_t value_end_unchecked(uint32_t i, uint32_t kse) const {
    if (vw_ == VARIABLE_WIDTH) return load_u32(page_.data() + 4 + offset_bytes(kw_) * size_t{n_} + 4 * size_t{i});
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{kse} + uint64_t{i + 1} * vw_, UINT32_MAX));
  }
  std::span<const uint8_t> page_;
  uint32_t kw_, vw_;
  uint32_t n_;
};

class BranchAccessor {
 public:
  // Checks the type byte, that the branch has keys, and that its child table, key offsets
  // and fixed-width keys lie inside the page.
  // Inline, as LeafAccessor::open.
  static Result<BranchAccessor> open(std::span<const uint8_t> page, uint32_t key_width, PageNumber number) {
    if (page.size() >= 8 && page[0] == BRANCH) {
      BranchAccessor branch(page, key_width);
      const uint64_t n = branch.n_;
      const uint64_t need = uint64_t{branch.keys_start()} + (key_width != VARIABLE_WIDTH ? n * key_width : 0);
      if (n != 0 && need <= page.size()) return branch;
    }
    return open_error(page, key_width, number);
  }
  BranchAccessor(std::span<const uint8_t> page, uint32_t key_width)
      : page_(page), kw_(key_width), n_(load_u16(page.data() + 2)) {}

  uint32_t num_keys() const { return n_; }
  uint32_t count_children() const { return n_ + 1; }
  std::span<const uint8_t> page() const { return page_; }
  std::optional<std::span<const uint8_t>> key(uint32_t i) const {
    if (i >= n_) return std::nullopt;
    const uint32_t ks = keys_start();
    uint32_t start, end;
    if (kw_ == VARIABLE_WIDTH) {
      const uint8_t* ends = page_.data() + 24 * size_t{n_} + 32;
      start = i == 0 ? ks : load_u32(ends + 4 * size_t{i - 1});
      end = load_u32(ends + 4 * size_t{i});
    } else {
      start = ks + i * kw_;
      end = start + kw_;
    }
    if (start > end || end > page_.size()) return std::nullopt;
    return page_.subspan(start, end - start);
  }
  PageNumber child_page(uint32_t i) const {
    return PageNumber::from_le(load_u64(page_.data() + 16 * size_t{n_} + 24 + 8 * size_t{i}));
  }
  u128 child_checksum(uint32_t i) const { return load_u128(page_.data() + 8 + 16 * size_t{i}); }
  // End of the last key: the used length.
  std::optional<uint32_t> used_length() const;
  bool fully_valid() const;

  // The first child whose key is >= the search key (an equal key goes left), n when all keys
  // are less; absent when a key on the way lies outside the page.
  template <class Compare>
  std::optional<uint32_t> child_for_key(std::span<const uint8_t> key, Compare compare) const {
    uint32_t lo = 0, hi = n_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      auto k = this->key(mid);
      if (!k) return std::nullopt;
      auto c = compare(key, *k);
      if (c > 0) {
        lo = mid + 1;
      } else if (c < 0) {
        hi = mid;
      } else {
        return mid;
      }
    }
    return lo;
  }

 private:
  [[gnu::cold]] static StorageError open_error(std::span<const uint8_t> page, uint32_t key_width, PageNumber number);
  uint32_t keys_start() const { return 24 * n_ + 32 + (kw_ == VARIABLE_WIDTH ? 4 * n_ : 0); }
  std::span<const uint8_t> page_;
  uint32_t kw_;
  uint32_t n_;
};

// ---- checksums ----

// The used length of a tree page by the rule the commit hashes it with: a leaf ends at its
// last value, a branch at its last key. Damage gives Corrupted: "Leaf page {} corrupted.
// Number of pairs is zero", "... Couldn't find offset for pair {}", "... Last offset {}
// beyond end of data {}", and the Branch forms "Number of keys is zero", "Can't find offset
// for key {}", "Last offset {} beyond end of data {}"; another type byte too.
Result<uint64_t> page_checksum_end(std::span<const uint8_t> page, PageNumber number, uint32_t key_width,
                                   uint32_t value_width);

// The checksum of a page the running transaction wrote: a branch first finalises each child
// it wrote (recursively) and stores those children's checksums in its slots. Only such
// pages are followed; a path of more than MAX_DEPTH pages is Corrupted.
Result<u128> finalize_checksums_recursive(PageAllocator& allocator, PageNumber page, uint32_t key_width,
                                          uint32_t value_width, uint32_t depth = 0);

// ---- builders ----

struct SplitPages {
  WritablePage first;
  std::vector<uint8_t> separator;  // last key of the first leaf, or the middle branch key
  WritablePage second;
  uint32_t first_count = 0;  // pairs of the first leaf
};

// Collects views of pairs and writes them into fresh pages, each allocated at its exact size.
// The viewed bytes must stay alive until the build.
class LeafBuilder {
 public:
  LeafBuilder(uint32_t key_width, uint32_t value_width, size_t capacity);
  void push(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Every pair of the leaf except the listed ascending positions; false when a range of the
  // leaf lies outside it.
  bool push_all_except(const LeafAccessor& leaf, std::span<const uint32_t> positions);
  size_t len() const { return pairs_.size(); }
  // 4 + g * pairs + key and value bytes.
  uint64_t required_bytes() const;
  uint64_t required_bytes(size_t begin, size_t end) const;

  Result<WritablePage> build(PageAllocator& allocator, PageTracker* tracker) const;
  // For 2 .. 2 * 65535 pairs: the first leaf takes pairs up to the first at which the running
  // key and value bytes reach half of all, at least one and never the last, and neither leaf
  // holds more than 65535 pairs.
  Result<SplitPages> build_split(PageAllocator& allocator, PageTracker* tracker) const;

 private:
  Result<WritablePage> write(size_t begin, size_t end, PageAllocator& allocator, PageTracker* tracker) const;
  uint32_t kw_, vw_;
  std::vector<std::pair<std::span<const uint8_t>, std::span<const uint8_t>>> pairs_;
  std::vector<uint64_t> running_;  // key and value bytes of pairs [0, i]
  uint64_t total_key_bytes_ = 0;
  uint64_t total_value_bytes_ = 0;
};

class DeletionResult;

class BranchBuilder {
 public:
  BranchBuilder(uint32_t key_width, size_t child_capacity);
  void push_child(PageNumber page, u128 checksum) { children_.emplace_back(page, checksum); }
  void push_key(std::span<const uint8_t> key) {
    keys_.push_back(key);
    total_key_bytes_ += key.size();
  }
  // Every child with its stored checksum, then every key; false when a key lies outside the page.
  bool push_all(const BranchAccessor& branch);
  void replace_child(size_t i, PageNumber page, u128 checksum);
  size_t num_children() const { return children_.size(); }
  size_t num_keys() const { return keys_.size(); }
  uint64_t required_bytes() const;

  Result<WritablePage> build(PageAllocator& allocator, PageTracker* tracker) const;
  // For 3 or more keys: split around the middle key, which goes to neither page.
  Result<SplitPages> build_split(PageAllocator& allocator, PageTracker* tracker) const;
  // One child: DeletedBranch; below a third of a page: PartialBranch; else Subtree of a new page.
  Result<DeletionResult> to_deletion_result(uint32_t page_size, PageAllocator& allocator,
                                            PageTracker* tracker) const;

 private:
  Result<WritablePage> write(size_t key_begin, size_t key_end, PageAllocator& allocator,
                             PageTracker* tracker) const;
  uint32_t kw_;
  std::vector<std::pair<PageNumber, u128>> children_;
  std::vector<std::span<const uint8_t>> keys_;
  uint64_t total_key_bytes_ = 0;
};

// A new page holding the branch with child i split in two: child i becomes `left`, followed
// by `separator` and `right`. Written straight from the old page, byte for byte what a
// BranchBuilder of the same children and keys writes. The branch must be fully_valid and the
// result must not need a split.
Result<WritablePage> build_branch_with_split_child(const BranchAccessor& branch, uint32_t key_width, uint32_t i,
                                                   PageNumber left, u128 left_checksum,
                                                   std::span<const uint8_t> separator, PageNumber right,
                                                   u128 right_checksum, PageAllocator& allocator,
                                                   PageTracker* tracker);

// The pairs of a leaf with one new pair at position `pos`, written straight from the old page by
// block copies: byte for byte what a LeafBuilder of the same pairs writes, with the same
// allocations in the same order. The leaf must be fully_valid and its bytes must stay alive
// until the build.
class LeafWithNewPair {
 public:
  LeafWithNewPair(const LeafAccessor& leaf, uint32_t key_width, uint32_t value_width, uint32_t pos,
                  std::span<const uint8_t> key, std::span<const uint8_t> value);
  size_t len() const { return size_t{n_} + 1; }
  // As LeafBuilder's.
  uint64_t required_bytes() const { return required_bytes(0, len()); }
  Result<WritablePage> build(PageAllocator& allocator, PageTracker* tracker) const;
  Result<SplitPages> build_split(PageAllocator& allocator, PageTracker* tracker) const;

 private:
  // Start of old key / value i for 0 <= i <= n (at n: the end of the section).
  uint32_t key_start(uint32_t i) const {
    if (i == 0) return key_base_;
    return kw_ == VARIABLE_WIDTH ? load_u32(page_.data() + 4 + 4 * size_t{i - 1}) : key_base_ + i * kw_;
  }
  uint32_t value_start(uint32_t i) const {
    if (i == 0) return value_base_;
    return vw_ == VARIABLE_WIDTH ? load_u32(page_.data() + 4 + offset_bytes(kw_) * size_t{n_} + 4 * size_t{i - 1})
                                 : value_base_ + i * vw_;
  }
  uint64_t old_bytes(uint32_t m) const {  // key and value bytes of old pairs [0, m)
    return uint64_t{key_start(m) - key_base_} + (value_start(m) - value_base_);
  }
  // Key and value bytes of pairs [0, j] of the new sequence.
  uint64_t running(size_t j) const {
    const uint32_t m = static_cast<uint32_t>(j);
    return m < pos_ ? old_bytes(m + 1) : old_bytes(m) + key_.size() + value_.size();
  }
  uint64_t required_bytes(size_t begin, size_t end) const;
  Result<WritablePage> write(size_t begin, size_t end, PageAllocator& allocator, PageTracker* tracker) const;
  std::span<const uint8_t> page_;
  uint32_t kw_, vw_, n_, pos_;
  std::span<const uint8_t> key_, value_;
  uint32_t key_base_ = 0, value_base_ = 0;
};

// ---- in-place editors (pages the running transaction allocated, held exclusively) ----

class LeafMutator {
 public:
  // The page must be a leaf (type byte 1).
  LeafMutator(std::span<uint8_t> page, uint32_t key_width, uint32_t value_width);
  void insert(uint32_t i, std::span<const uint8_t> key, std::span<const uint8_t> value);
  void replace_value(uint32_t i, std::span<const uint8_t> value);
  void remove(uint32_t i);

 private:
  uint32_t num_pairs() const { return load_u16(page_.data() + 2); }
  uint32_t key_end(uint32_t n, uint32_t i) const;
  uint32_t key_start(uint32_t n, uint32_t i) const;
  uint32_t value_end(uint32_t n, uint32_t i) const;
  uint32_t value_start(uint32_t n, uint32_t i) const;
  // Adds delta to `count` stored end offsets from byte `at` on, in one vector pass; every
  // result must stay inside 0 .. 2^32 - 1.
  void shift_ends(size_t at, uint32_t count, int64_t delta);
  void move(uint64_t from, uint64_t to, uint64_t len);
  std::span<uint8_t> page_;
  uint32_t kw_, vw_;
};

// Would replacing value i by one of new_length keep the leaf inside its page?
bool leaf_replacement_fits(const LeafAccessor& leaf, uint32_t i, uint64_t new_length);

class BranchMutator {
 public:
  explicit BranchMutator(std::span<uint8_t> page);  // type byte 2
  void write_child_page(uint32_t i, PageNumber page, u128 checksum);

 private:
  std::span<uint8_t> page_;
};

// ---- guards ----

// Set on the value guard of a removal that left its pair in a writable leaf: releasing the
// guard removes the pair.
struct RemoveOnDrop {
  uint32_t key_width = VARIABLE_WIDTH;
  uint32_t value_width = VARIABLE_WIDTH;
  uint32_t position = 0;
};

// Read access to the bytes of one key or value. The page variants: a shared page image (also
// of a page the transaction has already freed: its bytes live as long as the guard), the
// writable page of an in-place removal, or owned bytes.
class AccessGuard {
 public:
  static AccessGuard over_page(CachedPage page, ByteRange range);
  static AccessGuard over_writable(WritablePage page, ByteRange range, RemoveOnDrop remove);
  static AccessGuard owned(std::vector<uint8_t> bytes);
  AccessGuard(AccessGuard&& other) noexcept;
  AccessGuard& operator=(AccessGuard&& other) noexcept;
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  ~AccessGuard();

  std::span<const uint8_t> value() const;
  // The 8 bytes of a record id (a record table's key, an index table's value) as a number;
  // a guard of another length is a caller error.
  uint64_t value_u64() const;
  // A guard whose removal failed further up must not remove anything.
  void disarm() { remove_.reset(); }
  bool removes_on_drop() const { return remove_.has_value(); }

 private:
  using Holder = std::variant<CachedPage, WritablePage, std::vector<uint8_t>>;
  AccessGuard(Holder holder, ByteRange range) : holder_(std::move(holder)), range_(range) {}
  void release();
  Holder holder_;
  ByteRange range_;
  std::optional<RemoveOnDrop> remove_;
};

struct EntryGuards {
  AccessGuard key;
  AccessGuard value;

  // The record id of a record-table entry (its key) or of an index-table entry (its value);
  // both guards are released.
  uint64_t take_key_u64() && {
    EntryGuards gone = std::move(*this);
    return gone.key.value_u64();
  }
  uint64_t take_value_u64() && {
    EntryGuards gone = std::move(*this);
    return gone.value.value_u64();
  }
};

// Write access to a value the running transaction just stored; releasing it puts the page
// back into the write buffer.
class AccessGuardMut {
 public:
  AccessGuardMut(WritablePage page, ByteRange range) : page_(std::move(page)), range_(range) {}
  std::span<uint8_t> value() { return page_.mem_mut().subspan(range_.start, range_.len()); }
  std::span<const uint8_t> value_const() const { return page_.mem().subspan(range_.start, range_.len()); }
  PageNumber page_number() const { return page_.page; }

 private:
  WritablePage page_;
  ByteRange range_;
};

// ---- results of the mutation steps ----

// What one level of a removal became: Subtree (now at this page, DEFERRED_CHECKSUM in its
// parent), DeletedLeaf (it held only the removed pair), PartialLeaf (under a third of a page
// without the listed positions; the page itself is already released, the image keeps its
// bytes), PartialBranch (under a third of a page, given as its parts) or DeletedBranch (one
// child left, which takes its place with its checksum).
class DeletionResult {
 public:
  enum class Kind { Subtree, DeletedLeaf, PartialLeaf, PartialBranch, DeletedBranch };

  static DeletionResult subtree(PageNumber page) { return DeletionResult(Kind::Subtree, page); }
  static DeletionResult deleted_leaf() { return DeletionResult(Kind::DeletedLeaf, {}); }
  static DeletionResult partial_leaf(CachedPage page, std::vector<uint32_t> positions);
  static DeletionResult partial_branch(std::vector<std::pair<PageNumber, u128>> children,
                                       std::vector<std::vector<uint8_t>> keys);
  static DeletionResult deleted_branch(PageNumber child, u128 checksum);

  Kind kind() const { return kind_; }
  PageNumber page() const { return page_; }  // Subtree, DeletedBranch
  u128 checksum() const { return checksum_; }  // DeletedBranch
  const CachedPage& leaf() const { return leaf_; }  // PartialLeaf
  const std::vector<uint32_t>& positions() const { return positions_; }
  const std::vector<std::pair<PageNumber, u128>>& children() const { return children_; }
  const std::vector<std::vector<uint8_t>>& keys() const { return keys_; }

 private:
  DeletionResult(Kind kind, PageNumber page) : kind_(kind), page_(page) {}
  Kind kind_;
  PageNumber page_;
  u128 checksum_ = 0;
  CachedPage leaf_;
  std::vector<uint32_t> positions_;
  std::vector<std::pair<PageNumber, u128>> children_;
  std::vector<std::vector<uint8_t>> keys_;
};

// Committed pages that a write transaction's mutations replaced; released after its commit.
class FreedPageList {
 public:
  void append(std::vector<PageNumber>& pages);  // empties `pages`
  std::vector<PageNumber> take();
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<PageNumber> pages_;
};

}  // namespace vexd
