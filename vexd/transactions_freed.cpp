// The freed-page system tables inside a write transaction: storing the pages a transaction
// replaced, giving back the entries below a transaction bound, storing the freed system pages,
// and the post-commit pass.
#include "vexd/assert.h"
#include "vexd/transactions.h"
#include "vexd/tree_store/extract_if.h"

namespace vexd {

namespace {

StorageError no_chunk_left(TransactionId txn) {
  return StorageError::corrupted(str_cat("Freed system pages of transaction ", txn.value, " have no chunk number left"));
}

}  // namespace

Status WriteTransaction::store_freed_data_pages(TransactionId txn, std::vector<PageNumber> pages) {
  std::lock_guard lock(system_tables_lock_);
  TableTree& system = *system_tables_.table_tree;
  KQ_TRY_ASSIGN(FreedPageTable table, FreedPageTable::open(system, DATA_PAGES_UNREACHABLE));
  KQ_TRY(table.store_page_list(txn, std::move(pages)));
  table.close();
  return {};
}

Status WriteTransaction::release_unreachable_pages(TableTree& system, std::string_view name, TransactionId bound,
                                                   bool* freed_any) {
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> root, FreedPageTable::read_root(system, name));
  if (!root) return {};
  FreedPageTable table = FreedPageTable::open_found(system, name, root);
  // The pages are given back once the scan is finished: a page listed twice (only a damaged
  // file does that) is then refused as not allocated instead of being freed again after the
  // scan's own rewrites took it.
  std::vector<PageNumber> pages;
  {
    const auto end = TransactionIdWithPagination{bound.value, 0}.to_bytes();
    ExtractIf<TransactionIdWithPaginationType, PageListType> extract(
        table.tree(), RangeBound::unbounded(), RangeBound::excluded(end),
        [](std::span<const uint8_t>, std::span<const uint8_t>) { return true; });
    for (;;) {
      KQ_TRY_ASSIGN(std::optional<EntryGuards> removed, extract.next());
      if (!removed) break;
      KQ_TRY(append_page_list(removed->value.value(), pages));
    }
  }
  PageAllocator allocator = system.context().page_allocator();
  for (PageNumber page : pages) {
    (void)allocator.take_uncommitted(page);
    KQ_TRY(mem_->free_checked(page, nullptr));
  }
  if (freed_any && !pages.empty()) *freed_any = true;
  table.close();
  return {};
}

Status WriteTransaction::store_freed_system_pages(TableTree& system, TransactionId txn, FreedPageList& freed) {
  if (freed.size() == 0) return {};
  VEXD_CHECK(!system.has_pending_updates(), "assertion failed: self.pending_table_updates.is_empty()");
  // Only this table's definition is written below.
  const uint64_t before = system.tree().generation();
  TableDefinition definition = freed_table_definition(std::nullopt, 0);
  // The stored definition: the one decoded in this generation of the tree when there is one.
  const TableDefinition* known = system.current_known_definition(SYSTEM_PAGES_UNREACHABLE);
  std::optional<std::vector<uint8_t>> stored;
  if (!known) {
    KQ_TRY_ASSIGN(stored, system.get_stored_definition(SYSTEM_PAGES_UNREACHABLE));
  }
  if (known || stored) {
    if (known) {
      definition = *known;
    } else {
      KQ_TRY_ASSIGN(definition, TableDefinition::from_bytes(*stored));
    }
    auto checked = definition.check_match(TableKind::Normal, SYSTEM_PAGES_UNREACHABLE);
    if (checked.ok()) checked = definition.check_types<TransactionIdWithPaginationType, PageListType>(SYSTEM_PAGES_UNREACHABLE);
    if (!checked.ok()) return checked.error().into_storage_error_system_table();
  }
  // Stored (again) now, so that the definition's path in the table tree is this transaction's
  // own and the final overwrite in place below allocates and frees nothing.
  KQ_TRY(system.tree().put(name_bytes(SYSTEM_PAGES_UNREACHABLE), DefinitionBytes(definition).bytes()));

  FreedPagesBtree tree = system.context().tree<TransactionIdWithPaginationType, PageListType>(definition.root);
  // The chunks of txn are (txn, 0) up to (txn, UINT64_MAX); the range is closed at its top so
  // that no bound wraps. A chunk number at that top is damage: the next one would wrap to 0 and
  // overwrite the first chunk.
  uint64_t pagination = 0;
  {
    const auto start = TransactionIdWithPagination{txn.value, 0}.to_bytes();
    const auto end = TransactionIdWithPagination{txn.value, UINT64_MAX}.to_bytes();
    KQ_TRY_ASSIGN(FreedRange range, FreedRange::open(tree.root(), guard_, mem_, RangeBound::included(start),
                                                     RangeBound::included(end)));
    KQ_TRY_ASSIGN(std::optional<CursorEntry> last, range.next(CursorSide::Back));
    if (last) {
      const uint64_t at = TransactionIdWithPagination::from_bytes(last->key()).pagination;
      if (at == UINT64_MAX) return no_chunk_left(txn);
      pagination = at + 1;
    }
  }
  // Each insert may replace committed pages of this tree, which join the list: the loop runs
  // until the list stays empty. A committed page is replaced once per transaction, so it ends.
  while (freed.size() != 0) {
    const auto key = TransactionIdWithPagination{txn.value, pagination}.to_bytes();
    KQ_TRY_ASSIGN(AccessGuardMut value, tree.insert_reserve(key, page_list_length(SYSTEM_CHUNK_PAGES)));
    std::vector<PageNumber> pages = freed.take();
    fill_page_list(value.value(), pages, SYSTEM_CHUNK_PAGES);
    freed.append(pages);
    if (freed.size() != 0 && pagination == UINT64_MAX) return no_chunk_left(txn);
    ++pagination;
  }
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> root, tree.finalize_dirty_checksums());
  const TableDefinition written = freed_table_definition(root, root ? root->length : 0);
  KQ_TRY(system.tree().insert_inplace(name_bytes(SYSTEM_PAGES_UNREACHABLE), DefinitionBytes(written).bytes()));
  system.keep_known_definitions_after(SYSTEM_PAGES_UNREACHABLE, written, before);
  return {};
}

Status WriteTransaction::post_commit_pass(std::optional<BtreeHeader> user_root,
                                          std::optional<TransactionId> earliest_savepoint) {
  const TransactionId n = transaction_id_;
  const std::optional<TransactionId> oldest = tracker_->oldest_reader();
  TransactionId bound{oldest ? oldest->value + 1 : n.value + 1};
  if (earliest_savepoint && earliest_savepoint->value + 1 < bound.value) bound.value = earliest_savepoint->value + 1;
  const TransactionId pass{n.value + 1};

  std::optional<BtreeHeader> system_root;
  {
    std::lock_guard lock(system_tables_lock_);
    TableTree& system = *system_tables_.table_tree;
    FreedPageList& freed = *system_tables_.system_freed_pages;
    bool freed_any = false;
    KQ_TRY(release_unreachable_pages(system, DATA_PAGES_UNREACHABLE, bound, &freed_any));
    if (!freed_any) return {};
    KQ_TRY(system.flush_table_root_updates());
    KQ_TRY(store_freed_system_pages(system, pass, freed));
    KQ_TRY_ASSIGN(system_root, system.tree().finalize_dirty_checksums());
  }
  PageSet pages = allocated_->drain_all();
  mem_->add_nondurable_allocations(pages);
  KQ_TRY(mem_->non_durable_commit(user_root, system_root, pass, std::move(pages)));
  tracker_->claim_post_commit_id(pass, n);
  tracker_->record_non_durable_commit(pass, n);
  return {};
}

}  // namespace vexd
