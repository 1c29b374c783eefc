// Repair at open: verification of the commit slot's trees, the fall-back to the other slot,
// and the rebuild of the allocators from every reachable and every still-reserved page.
#include "vexd/assert.h"
#include "vexd/db.h"
#include "vexd/tree_store/btree_iters.h"
#include "vexd/tree_store/multimap_btree.h"

namespace vexd {
namespace {

// An absent width means entries of varying size, which the page walkers expect as VARIABLE_WIDTH.
uint32_t width_or_variable(const std::optional<uint32_t>& width) { return width.value_or(VARIABLE_WIDTH); }

// Verification answers damage (a page that is not a tree page) as false.
Result<bool> verified(Result<bool> r) {
  // Errors of other kinds pass through unchanged, so an I/O failure is not mistaken for a damaged
  // slot and does not trigger the fall-back.
  if (!r.ok() && r.error().kind() == StorageError::Kind::Corrupted) return false;
  return r;
}

Result<uint64_t> count_tables_of(std::optional<BtreeHeader> root, const std::shared_ptr<PageManager>& mem) {
  return count_tables(TableTreeView{root, mem});
}

// Works on a copy of the header. An empty tree has no header to carry a length and stays empty.
std::optional<BtreeHeader> with_length(std::optional<BtreeHeader> root, uint64_t length) {
  if (root) root->length = length;
  return root;
}

}  // namespace

// Both trees must hold. The system tree is not read once the user tree has failed.
Result<bool> Database::verify_primary(const std::shared_ptr<PageManager>& mem) {
  KQ_TRY_ASSIGN(bool user, verified(verify_tree_checksums(TableTreeView{mem->get_data_root(), mem})));
  if (!user) return false;
  return verified(verify_tree_checksums(TableTreeView{mem->get_system_root(), mem}));
}

Status Database::mark_tables_allocated(const TableTreeReader& tree, const std::shared_ptr<PageManager>& mem) {
  // The table tree's own pages come first, walked with variable-width keys and values. An empty
  // tree has no pages to mark.
  if (tree.root()) KQ_TRY(btree_visit_pages_mark(WalkContext{mem.get(), false, VARIABLE_WIDTH, VARIABLE_WIDTH},
                                                 tree.root()->root));
  const TableTreeView view{tree.root(), mem};
  for (TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
    KQ_TRY_ASSIGN(std::vector<std::string> names, list_tables(view, kind));
    for (const std::string& name : names) {
      auto found = lookup_table(tree, name, kind);
      if (!found.ok()) return found.error().into_storage_error_corruption();
      // The listing walks the leaves, the lookup searches: in a damaged tree whose keys are
      // out of order the two disagree.
      if (!found.value()) return StorageError::corrupted(str_cat("Table '", name, "' is listed but cannot be found"));
      const TableDefinition& definition = *found.value();
      // A table without a root is empty and owns no pages.
      if (!definition.root) continue;
      // Leaf and branch pages can only be walked with the widths the table was created with, so
      // they come from its stored definition.
      const WalkContext ctx{mem.get(), false, width_or_variable(definition.fixed_key_width),
                            width_or_variable(definition.fixed_value_width)};
      if (kind == TableKind::Normal) {
        KQ_TRY(btree_visit_pages_mark(ctx, definition.root->root));
      } else {
        KQ_TRY(btree_visit_pages_mark_multimap(ctx, definition.root->root));
      }
    }
  }
  return {};
}

// Marks the pages listed in the records of one system table. No tree reaches these pages any more,
// so walking the trees misses them; left unmarked, they could be handed out again while still
// reserved.
Status Database::mark_unreachable_pages(std::optional<BtreeHeader> system_root, const std::shared_ptr<PageManager>& mem,
                                        std::string_view table) {
  const auto guard = TransactionGuard::untracked();
  KQ_TRY_ASSIGN(TableTreeReader system, TableTreeReader::make(system_root, guard, mem));
  auto found = lookup_typed_table<TransactionIdWithPaginationType, PageListType>(system, table);
  if (!found.ok()) {
    const TableError& e = found.error();
    // A table that does not exist has no records, which is no damage.
    if (e.kind() == TableError::Kind::TableMissing) return {};
    // A storage error is returned as it is, so that an I/O failure keeps its kind; the remaining
    // kinds mean an unexpected table and count as corruption.
    if (e.kind() == TableError::Kind::TableStorageError) return *e.storage_error();
    return StorageError::corrupted(str_cat("Unable to open ", table));
  }
  if (!found.value() || !found.value()->root) return {};
  // Unbounded on both sides: the records of every transaction count.
  KQ_TRY_ASSIGN(FreedRange range, FreedRange::open(found.value()->root, guard, mem, RangeBound::unbounded(),
                                                   RangeBound::unbounded()));
  for (;;) {
    KQ_TRY_ASSIGN(std::optional<CursorEntry> entry, range.next(CursorSide::Front));
    if (!entry) return {};
    KQ_TRY_ASSIGN(std::vector<PageNumber> pages, decode_page_list(entry->value()));
    for (PageNumber page : pages) KQ_TRY(mem->mark_page_allocated(page));
  }
}

// Works in a fixed order: choose a slot that verifies, rebuild the allocators, mark every page in
// use, then commit. Each cancel point lies before the flag is stored and the commit made.
Result<void, OpenError> Database::repair(const std::shared_ptr<PageManager>& mem, const RepairCallback& callback) {
  // Each call hands out a fresh report, so abort starts as false; without a callback the repair
  // cannot be cancelled.
  auto cancelled = [&](double progress) {
    RepairProgress report{progress, false};
    if (callback) callback(report);
    return report.abort;
  };
  if (cancelled(0.0)) return OpenError::repair_cancelled();
  KQ_TRY_ASSIGN(bool intact, verify_primary(mem));
  if (!intact) {
    // The other slot is tried only after a one-phase commit. After a two-phase commit a damaged
    // primary is reported as an error, not replaced by the older state.
    if (mem->used_two_phase_commit())
      return OpenError(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    if (cancelled(0.3)) return OpenError::repair_cancelled();
    mem->switch_primary_slot();
    // No page read under the abandoned slot is served again.
    mem->cache().invalidate_read_cache();
    KQ_TRY_ASSIGN(intact, verify_primary(mem));
    if (!intact) return OpenError(StorageError::corrupted("Failed to repair database. All roots are corrupted"));
  }
  if (cancelled(0.6)) return OpenError::repair_cancelled();
  // Must come before any marking, since the marks below are made in the allocators it builds.
  mem->rebuild_allocators();

  const auto guard = TransactionGuard::untracked();
  // Both roots are read after the slot choice, so marking, counting and the final commit all use
  // the same trees.
  const std::optional<BtreeHeader> user_root = mem->get_data_root();
  {
    KQ_TRY_ASSIGN(TableTreeReader user, TableTreeReader::make(user_root, guard, mem));
    KQ_TRY(mark_tables_allocated(user, mem));
  }
  // The tables are counted anew, and the count replaces the length stored in the root when it is
  // committed.
  KQ_TRY_ASSIGN(uint64_t user_tables, count_tables_of(user_root, mem));
  if (cancelled(0.9)) return OpenError::repair_cancelled();
  const std::optional<BtreeHeader> system_root = mem->get_system_root();
  {
    KQ_TRY_ASSIGN(TableTreeReader system, TableTreeReader::make(system_root, guard, mem));
    KQ_TRY(mark_tables_allocated(system, mem));
  }
  KQ_TRY_ASSIGN(uint64_t system_tables, count_tables_of(system_root, mem));
  KQ_TRY(mark_unreachable_pages(system_root, mem, DATA_PAGES_UNREACHABLE));
  KQ_TRY(mark_unreachable_pages(system_root, mem, SYSTEM_PAGES_UNREACHABLE));

  // From here on the slot choice is on disk.
  KQ_TRY(mem->store_recovery_required(false));
  mem->cache().invalidate_read_cache();
  KQ_TRY_ASSIGN(TransactionId latest, mem->get_last_committed_transaction_id());
  // Commits the same roots under the next id: if the latest is 41, this is 42. The file keeps its
  // size under ShrinkPolicy::Never.
  KQ_TRY(mem->commit(with_length(user_root, user_tables), with_length(system_root, system_tables),
                     TransactionId{latest.value + 1}, true, ShrinkPolicy::Never));
  return {};
}

}  // namespace vexd
