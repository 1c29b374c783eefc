// The writable tree handle of a write transaction: copy-on-write insert and removal with
// splits, merges and root changes, the in-place overwrite the commit uses, and checksum
// finalisation. Generic over the key and value traits of vexd/types.h.
//
// A page of the committed state is never written: a mutation copies it into a page the
// running transaction allocates. Only such uncommitted pages are edited in place, and only
// while nobody else holds their bytes (callers release their guards before they change the
// same tree again). Every page a transaction writes stands in its parent (or the root
// header) with DEFERRED_CHECKSUM until finalize_dirty_checksums computes the real one.
// A replaced page is freed at once when the running transaction allocated it, else queued
// on the transaction's FreedPageList and released after the commit.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "vexd/transaction_tracker.h"
#include "vexd/tree_store/btree.h"
#include "vexd/tree_store/btree_base.h"
#include "vexd/tree_store/page_store/writer_pages.h"

namespace vexd {

template <class K, class V>
class RemovalCursor;

template <class K, class V>
class MutableBtree {
 public:
  static constexpr uint32_t KW = K::width;
  static constexpr uint32_t VW = V::width;
  static constexpr uint32_t G = offset_bytes(KW) + offset_bytes(VW);

  MutableBtree(std::optional<BtreeHeader> root, PageAllocator allocator, std::shared_ptr<PageTracker> tracker,
               std::shared_ptr<FreedPageList> freed, std::shared_ptr<TransactionGuard> guard)
      : root_(root),
        allocator_(std::move(allocator)),
        tracker_(std::move(tracker)),
        freed_(std::move(freed)),
        guard_(std::move(guard)),
        page_size_(allocator_.manager().get_page_size()) {}
  MutableBtree(const MutableBtree&) = delete;
  MutableBtree& operator=(const MutableBtree&) = delete;
  // Only while no cursor or guard refers to the handle.
  MutableBtree(MutableBtree&&) noexcept = default;

  const std::optional<BtreeHeader>& root() const { return root_; }
  uint64_t len() const { return root_ ? root_->length : 0; }
  // Counts the mutations begun on the handle: what was read from the tree while it stays the
  // same is still what the tree holds.
  uint64_t generation() const { return generation_; }

  // Inserts or replaces; returns the previous value.
  Result<std::optional<AccessGuard>> insert(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    KQ_TRY_ASSIGN(Inserted r, insert_entry(key, value, false));
    return std::move(r.old_value);
  }
  // Inserts or replaces, dropping the previous value (a replacement in place copies nothing).
  Status put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    Inserted r;
    r.keep_old = false;
    KQ_TRY(insert_entry(key, value, false, r));
    return {};
  }

  // Stores `length` zero bytes under the key and hands them out for filling in place.
  Result<AccessGuardMut> insert_reserve(std::span<const uint8_t> key, uint32_t length) {
    static constexpr uint8_t ZEROS[4096] = {};
    std::vector<uint8_t> long_zeros;
    std::span<const uint8_t> zeros(ZEROS, length <= sizeof ZEROS ? length : 0);
    if (length > sizeof ZEROS) {
      long_zeros.resize(length);
      zeros = long_zeros;
    }
    KQ_TRY_ASSIGN(Inserted r, insert_entry(key, zeros, true));
    return std::move(*r.value);
  }

  // Removes the key; returns its value. With allow_in_place, a pair that can stay in an
  // uncommitted leaf leaves it when the returned guard is released.
  Result<std::optional<AccessGuard>> remove(std::span<const uint8_t> key, bool allow_in_place = true);

  // Overwrites the value of a present key with one no longer, in the pages this transaction
  // already wrote on the key's path; allocates and frees nothing.
  Status insert_inplace(std::span<const uint8_t> key, std::span<const uint8_t> value);

  // Computes the checksums of the pages this transaction wrote, bottom-up, and returns the
  // root header with the root's real checksum.
  Result<std::optional<BtreeHeader>> finalize_dirty_checksums();

  Result<std::optional<AccessGuard>> get(std::span<const uint8_t> key) const {
    KQ_TRY(guard_->check_poisoned());
    if (!root_) return std::optional<AccessGuard>();
    KQ_TRY_ASSIGN(CachedPage root, allocator_.manager().get_page(root_->root));
    return btree_get<K, V>(allocator_.manager(), root, key, false);
  }
  Result<std::optional<EntryGuards>> first() const { return end_entry(false); }
  Result<std::optional<EntryGuards>> last() const { return end_entry(true); }

  // Hands the committed pages this handle replaced to the transaction's list.
  void flush_freed_pages() { freed_->append(local_freed_); }
  // A mutation that failed part-way: every later operation of the transaction answers it.
  void poison(const StorageError& error) {
    flush_freed_pages();
    guard_->poison(error);
  }

 private:
  // The removal cursor rewrites leaves and repairs branches with this handle's context.
  friend class RemovalCursor<K, V>;

  struct Sibling {
    std::vector<uint8_t> separator;
    PageNumber page;
    u128 checksum;
  };
  // What one level of an insert became: the page that stands for it now (with its checksum)
  // and the sibling of a split.
  struct InsertionResult {
    PageNumber new_root;
    u128 root_checksum;
    std::optional<Sibling> sibling;
  };
  // A page on the insert path (each level takes it by reference and the caller releases it once the
  // level returned): its bytes from the writer's table (then the page is known to
  // be this transaction's own and no reference is held) or read through the page cache.
  struct PathPage {
    CachedPage held;
    const uint8_t* bytes = nullptr;
    uint64_t len = 0;
    PageNumber page;
    bool own = false;
    // Checked out of the write buffer on the way down (a leaf is likely edited in place); a
    // branch or a leaf edited otherwise puts it back and holds it as read.
    std::optional<WritablePage> taken;
    std::span<const uint8_t> memory() const { return {bytes, static_cast<size_t>(len)}; }
    void put_back() {
      if (!taken) return;
      held = taken->buffer.share(page);
      taken.reset();
    }
    void release() {
      held = CachedPage{};
      taken.reset();
    }
  };
  // The writer's table after this many mutations of the handle (small transactions skip it).
  static constexpr uint64_t WRITER_PAGES_AFTER = 16;
  // The page's bytes from the writer's table, or null.
  const uint8_t* own_bytes(PageNumber page) const {
    if (!writer_pages_) return nullptr;
    const CachedFile& cache = allocator_.manager().cache();
    if (!cache.writer_view_stable()) return nullptr;
    return writer_pages_->find(page, cache.write_epoch());
  }
  Result<PathPage> path_page(PageNumber page) {
    if (const uint8_t* b = own_bytes(page))
      return PathPage{CachedPage{}, b, page.byte_length(page_size_), page, true, std::nullopt};
    KQ_TRY_ASSIGN(CachedPage held, allocator_.manager().get_page(page));
    const uint8_t* b = held.bytes.get();
    const uint64_t len = held.len;
    return PathPage{std::move(held), b, len, page, false, std::nullopt};
  }
  // Enters a branch page read through the cache into the writer's table when it is the
  // transaction's own and its bytes are the write buffer's.
  void remember_own_branch(const PathPage& p) {
    if (!writer_pages_ || p.own) return;
    CachedFile& cache = allocator_.manager().cache();
    if (!cache.writer_view_stable() || !allocator_.uncommitted(p.page)) return;
    if (allocator_.manager().buffered_bytes(p.page) != p.bytes) return;
    writer_pages_->put(p.page, p.bytes, cache.write_epoch());
  }

  // What the whole insert hands out, filled in by the leaf level.
  struct Inserted {
    std::optional<AccessGuardMut> value;  // the new value's bytes, when asked for
    std::optional<AccessGuard> old_value;  // only with keep_old
    bool keep_old = true;
    bool replaced = false;  // the key was present
  };
  struct Removed {
    DeletionResult result;
    std::optional<AccessGuard> guard;
  };

  // want_value: the new value's bytes are handed out (Inserted::value).
  Result<Inserted> insert_entry(std::span<const uint8_t> key, std::span<const uint8_t> value, bool want_value) {
    Inserted out;
    KQ_TRY(insert_entry(key, value, want_value, out));
    return out;
  }
  Status insert_entry(std::span<const uint8_t> key, std::span<const uint8_t> value, bool want_value, Inserted& out);
  Result<InsertionResult> insert_recursive(PathPage&& page, u128 checksum, std::span<const uint8_t> key,
                                           std::span<const uint8_t> value, bool rightmost, uint32_t depth,
                                           Inserted& out, bool want_value);
  Result<InsertionResult> insert_leaf(PathPage&& path, u128 checksum, std::span<const uint8_t> key,
                                      std::span<const uint8_t> value, bool rightmost, Inserted& out,
                                      bool want_value);
  Result<InsertionResult> insert_branch(PathPage&& page, u128 checksum, std::span<const uint8_t> key,
                                        std::span<const uint8_t> value, bool rightmost, uint32_t depth,
                                        Inserted& out, bool want_value);
  Result<Removed> delete_recursive(CachedPage page, std::span<const uint8_t> key, bool allow_in_place,
                                   uint32_t depth);
  Result<Removed> delete_leaf(CachedPage page, std::span<const uint8_t> key, bool allow_in_place);
  Result<DeletionResult> repair_branch(CachedPage branch_page, uint32_t a, DeletionResult child);
  Result<DeletionResult> merge_leaf(const BranchAccessor& branch, PageNumber branch_number, uint32_t a,
                                    const DeletionResult& child);
  Result<DeletionResult> merge_branch(const BranchAccessor& branch, PageNumber branch_number, uint32_t a,
                                      const DeletionResult& child);
  Status apply_deletion_result(DeletionResult result, uint64_t new_length);
  Status overwrite_value_inplace(WritablePage page, std::span<const uint8_t> key,
                                 std::span<const uint8_t> value, uint32_t depth);
  Result<std::optional<EntryGuards>> end_entry(bool last) const {
    KQ_TRY(guard_->check_poisoned());
    if (!root_) return std::optional<EntryGuards>();
    KQ_TRY_ASSIGN(CachedPage root, allocator_.manager().get_page(root_->root));
    KQ_TRY_ASSIGN(EntryGuards e, (btree_end_entry<K, V>(allocator_.manager(), std::move(root), last, false)));
    return std::optional<EntryGuards>(std::move(e));
  }

  // A copy of a committed page keeps its bytes: check them whole first, since the copy is
  // edited in place later.
  Result<WritablePage> copy_page(const CachedPage& page) {
    KQ_TRY_ASSIGN(WritablePage copy, allocator_.allocate(page.len, tracker_.get(), NewPageFill::Unset));
    const std::span<uint8_t> out = copy.mem_mut();
    std::memcpy(out.data(), page.bytes.get(), static_cast<size_t>(page.len));
    std::memset(out.data() + page.len, 0, static_cast<size_t>(out.size() - page.len));
    return copy;
  }
  // The rule for a page a mutation replaced.
  void free_or_defer(PageNumber page) {
    if (writer_pages_) writer_pages_->forget(page);
    if (allocator_.take_uncommitted(page)) {
      allocator_.manager().free(page, tracker_.get());
    } else {
      local_freed_.push_back(page);
    }
  }
  // Frees a page this transaction allocated.
  void free_uncommitted(PageNumber page) {
    if (writer_pages_) writer_pages_->forget(page);
    allocator_.free(page, tracker_.get());
  }
  Result<WritablePage> writable(PageNumber page) { return allocator_.manager().get_page_mut(page); }

  std::optional<BtreeHeader> root_;
  PageAllocator allocator_;
  std::shared_ptr<PageTracker> tracker_;
  std::shared_ptr<FreedPageList> freed_;
  std::shared_ptr<TransactionGuard> guard_;
  std::vector<PageNumber> local_freed_;
  const uint32_t page_size_;
  uint64_t generation_ = 0;
  std::unique_ptr<WriterPages> writer_pages_;
  // The depth at which the last insert met its leaf (the root's is 0), or none yet.
  uint32_t leaf_depth_ = UINT32_MAX;
};

using TableTreeBtree = MutableBtree<StrType, TableDefinitionType>;
using FreedPagesBtree = MutableBtree<TransactionIdWithPaginationType, PageListType>;
using AllocatorStateBtree = MutableBtree<AllocatorStateKeyType, BytesType>;
using MetaBtree = MutableBtree<StrType, BytesType>;
using RecordBtree = MutableBtree<U64Type, BytesType>;
using IndexBtree = MutableBtree<BytesType, U64Type>;

}  // namespace vexd
