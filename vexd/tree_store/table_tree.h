// The table tree of one namespace of a write transaction: a tree from table names to stored
// definitions (tree_store/table_tree_base.h), the allocation context its tables share, and the
// roots that closed tables leave behind until commit writes them into the tree. Also the
// freed-page tables of the system table tree.
//
// Freed-page tables ("data_pages_unreachable", "system_pages_unreachable",
// "data_pages_allocated"): key TransactionIdWithPagination (transaction id, chunk number;
// 16 bytes), value PageList (vexd/types.h), reserved zero-filled at a fixed length and filled
// in place:
//   0    2  n, the number of pages in the list
//   2   8n  the packed page numbers (u64 LE each)
//   ..      zeros up to the reserved length (3202 bytes for 400 pages, 1602 for 200)
// A value shorter than 2 + 8n bytes is Corrupted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexd/tree_store/btree_mutator.h"
#include "vexd/tree_store/table_tree_base.h"

namespace vexd {

// What a namespace's trees allocate and free through: the page store, the transaction's set of
// allocated pages, its allocate-lowest choice and guard, the namespace's list of replaced
// committed pages, and the record of allocated pages (a PageTracker).
struct AllocationContext {
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<ShardedPageSet> allocated;
  bool allocate_lowest = false;
  std::shared_ptr<TransactionGuard> guard;
  std::shared_ptr<FreedPageList> freed;
  std::shared_ptr<PageTracker> allocated_pages;

  PageAllocator page_allocator() const { return PageAllocator(mem, allocated, allocate_lowest); }
  // PageAllocator::uncommitted without building an allocator.
  bool uncommitted(PageNumber page) const { return allocated->contains(page); }
  template <class K, class V>
  MutableBtree<K, V> tree(std::optional<BtreeHeader> root) const {
    return MutableBtree<K, V>(root, page_allocator(), allocated_pages, freed, guard);
  }
};

// The state a closed table leaves until commit.
struct PendingTableUpdate {
  std::optional<BtreeHeader> root;
  uint64_t length = 0;
  bool root_written = false;  // the root page was allocated by the running transaction
};

// Names in bytewise order: a name sorts before every longer name it begins.
struct NameOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_bytes(name_bytes(a), name_bytes(b)) < 0; }
};

class TableTree {
 public:
  TableTree(std::optional<BtreeHeader> root, AllocationContext context);
  // A tracker still recording pages here is a violated invariant: commit and rollback close it.
  ~TableTree();
  TableTree(const TableTree&) = delete;
  TableTree& operator=(const TableTree&) = delete;

  TableTreeBtree& tree() { return tree_; }
  const AllocationContext& context() const { return context_; }
  // A read-only handle over the tree's current root.
  Result<TableTreeReader> reader() const;

  Result<std::optional<TableDefinition>, TableError> get_table(std::string_view name, TableKind kind) const;
  // get_table without the copy: null when no table has the name. The definition stays valid
  // until the tree changes or the next lookup.
  Result<const TableDefinition*, TableError> find_table(std::string_view name, TableKind kind) const;
  // The stored bytes of the name's definition, unchecked.
  Result<std::optional<std::vector<uint8_t>>> get_stored_definition(std::string_view name) const;

  void stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root, uint64_t length,
                               bool root_written);
  const PendingTableUpdate* pending_update(std::string_view name) const;
  void remove_pending_update(std::string_view name);
  bool has_pending_updates() const { return !pending_table_updates_.empty(); }
  // Writes every pending root into the tree, computing the deferred checksums of tables whose
  // root the transaction wrote; the map is empty afterwards, whatever happens.
  Status flush_table_root_updates();
  // Drops the pending roots and closes the record of allocated pages (rollback).
  void clear_root_updates_and_close();

  // Deletes a table (the open check is the namespace's): its pages written by the running
  // transaction are freed at once, its committed pages queued on the freed list. False when
  // no such table exists.
  Result<bool, TableError> delete_table(std::string_view name);

  // Freed-page tables: the stored definition checked against their types; current_freed_table
  // applies a pending root.
  Result<std::optional<TableDefinition>, TableError> get_freed_table(std::string_view name) const;
  // get_freed_table without the copy (see find_table).
  Result<const TableDefinition*, TableError> find_freed_table(std::string_view name) const;
  Result<std::optional<TableDefinition>, TableError> current_freed_table(std::string_view name) const;

  // A definition read from the tree, with the tree's generation at the time: a transaction
  // that opens the same tables for every statement decodes each once.
  struct KnownDefinition {
    uint64_t generation;
    TableDefinition definition;
    bool absent = false;  // no table has the name (the definition is empty)
  };
  using KnownDefinitions = std::map<std::string, KnownDefinition, NameOrder>;
  using PendingUpdates = std::map<std::string, PendingTableUpdate, NameOrder>;
  using SpareUpdateNodes = std::vector<PendingUpdates::node_type>;

  // Map nodes for staged roots, handed from one transaction's tree to the next one's.
  SpareUpdateNodes take_spare_update_nodes() { return std::move(spare_update_nodes_); }
  void adopt_spare_update_nodes(SpareUpdateNodes nodes) { spare_update_nodes_ = std::move(nodes); }

  // Definitions read from the same root by an earlier transaction: valid while the tree is
  // unchanged. The caller vouches that the root is the one they were read from.
  void adopt_known_definitions(KnownDefinitions definitions);
  // The definitions read while the tree was never changed (all of them read from its first
  // root, given as begun_from); none once it changed.
  KnownDefinitions take_unchanged_known_definitions(const std::optional<BtreeHeader>& begun_from);
  // The definitions that are still what the tree holds now (after a commit: what it committed).
  KnownDefinitions take_current_known_definitions();
  // The stored definition of the name as decoded in this generation of the tree, or null when
  // none is known (or no table has the name); reads nothing.
  const TableDefinition* current_known_definition(std::string_view name) const;
  // After writes since generation `before` that changed no definition but the named one's,
  // which now holds the bytes of `written`: the others known current then are current again,
  // and the named one is known as written.
  void keep_known_definitions_after(std::string_view name, const TableDefinition& written, uint64_t before);

 private:
  // The stored definition of the name, decoded once per generation of the tree; null when no
  // table has the name.
  Result<KnownDefinition*> known_definition(std::string_view name) const;

  TableTreeBtree tree_;
  AllocationContext context_;
  PendingUpdates pending_table_updates_;
  // Nodes of updates that reopened tables or a flush took back, for the next close to reuse.
  SpareUpdateNodes spare_update_nodes_;
  mutable KnownDefinitions known_definitions_;
  uint64_t first_generation_;
};

inline constexpr const char* DATA_PAGES_UNREACHABLE = "data_pages_unreachable";
inline constexpr const char* SYSTEM_PAGES_UNREACHABLE = "system_pages_unreachable";
inline constexpr const char* DATA_PAGES_ALLOCATED = "data_pages_allocated";
inline constexpr const char* ALLOCATOR_STATE = "allocator_state";
inline constexpr const char* PERSISTENT_SAVEPOINTS = "persistent_savepoints";
inline constexpr const char* NEXT_SAVEPOINT_ID = "next_savepoint_id";

// Pages per entry and reserved value length of the freed-page tables.
inline constexpr size_t DATA_CHUNK_PAGES = 400;
inline constexpr size_t SYSTEM_CHUNK_PAGES = 200;
constexpr uint32_t page_list_length(size_t pages) { return static_cast<uint32_t>(2 + 8 * pages); }

TableDefinition freed_table_definition(std::optional<BtreeHeader> root, uint64_t length);

// The pages of a stored PageList value.
Result<std::vector<PageNumber>> decode_page_list(std::span<const uint8_t> value);
// The same pages appended to `out`; on an error `out` is as it was.
Status append_page_list(std::span<const uint8_t> value, std::vector<PageNumber>& out);
// Fills a reserved PageList value with the pages at positions [s, L) of `pages`, s = L - chunk
// or 0, and removes them from the list.
void fill_page_list(std::span<uint8_t> value, std::vector<PageNumber>& pages, size_t chunk);

// An open freed-page table of the running write transaction.
class FreedPageTable {
 public:
  // The table's current root; none for a missing table. Lookup failures are converted with
  // the system-table prefix.
  static Result<std::optional<BtreeHeader>> read_root(const TableTree& system, std::string_view name);
  // Creates the table when missing. The name (one of the system table names above, which are
  // constants) must outlive the table.
  static Result<FreedPageTable> open(TableTree& system, std::string_view name);
  // open for a table that read_root just found at `root`, in the same state of the tree.
  static FreedPageTable open_found(TableTree& system, std::string_view name, std::optional<BtreeHeader> root);
  FreedPageTable(const FreedPageTable&) = delete;
  FreedPageTable& operator=(const FreedPageTable&) = delete;
  FreedPageTable(FreedPageTable&&) noexcept = default;

  // Stores the list under (txn, 0), (txn, 1), ... from its end, `chunk` pages per entry.
  Status store_page_list(TransactionId txn, std::vector<PageNumber> pages, size_t chunk = DATA_CHUNK_PAGES);
  FreedPagesBtree& tree() { return tree_; }
  // Leaves the final root as a pending update of the system table tree.
  void close();

 private:
  FreedPageTable(TableTree& system, std::string_view name, FreedPagesBtree tree)
      : system_(system), name_(name), tree_(std::move(tree)) {}
  TableTree& system_;
  std::string_view name_;
  FreedPagesBtree tree_;
};

}  // namespace vexd
