// Commit: the roots of the changed tables into the table trees, the freed and allocated pages
// into their system tables, the allocator state of a quick-repair commit, the durable commit
// of the page store, then the post-commit pass, which gives back the pages the commit
// replaced once nobody can read them, in a non-durable commit of its own.
#include "vexd/assert.h"
#include "vexd/transactions.h"
#include "vexd/tree_store/extract_if.h"

namespace vexd {

Status WriteTransaction::commit() {
  VEXD_CHECK(!completed_ && !released_, "a write transaction is finished twice");
  completed_ = true;
  committing_ = true;
  Status result;
  if (poisoned()) {
    // A mutation failed part-way: the transaction is only ever rolled back.
    Status poison = guard_->check_poisoned();
    Status rolled_back = rollback();
    result = rolled_back.ok() ? poison : rolled_back;
  } else {
    std::shared_ptr<PageManager> mem = mem_;
    result = commit_body();
    if (!result.ok()) discard_allocator_state(*mem);
  }
  release();
  return result;
}

void WriteTransaction::discard_allocator_state(PageManager& mem) { mem.discard_allocators(); }

Status WriteTransaction::commit_body() {
  if (quick_repair_) two_phase_commit_ = true;

  // User tables.
  std::optional<BtreeHeader> user_root;
  PageSet allocated_data;
  std::vector<PageNumber> freed_data;
  {
    std::lock_guard lock(tables_lock_);
    VEXD_CHECK(tables_.open_tables.empty(), "a table is still open when its write transaction commits");
    TableTree& tree = *tables_.table_tree;
    Status flushed = tree.flush_table_root_updates();
    Result<std::optional<BtreeHeader>> root =
        flushed.ok() ? tree.tree().finalize_dirty_checksums() : Result<std::optional<BtreeHeader>>(flushed.error());
    auto recorded = tree.context().allocated_pages->close();
    KQ_TRY(flushed);
    KQ_TRY_ASSIGN(user_root, std::move(root));
    KQ_TRY_ASSIGN(allocated_data, std::move(recorded));
    freed_data = tables_.freed_pages->take();
  }

  // Pages of the non-durable commits since the last durable one are this transaction's now.
  for (PageNumber page : mem_->claim_nondurable_allocations()) allocated_->insert(page);

  // Freed data pages.
  KQ_TRY(store_freed_data_pages(transaction_id_, std::move(freed_data)));
  for (auto& [txn, pages] : mem_->take_nondurable_freed()) KQ_TRY(store_freed_data_pages(txn, std::move(pages)));
  const std::optional<TransactionId> oldest = tracker_->oldest_reader();
  const TransactionId bound = oldest ? TransactionId{oldest->value + 1} : transaction_id_;
  {
    std::lock_guard lock(system_tables_lock_);
    TableTree& system = *system_tables_.table_tree;
    KQ_TRY(release_unreachable_pages(system, DATA_PAGES_UNREACHABLE, bound, nullptr));
    KQ_TRY(release_unreachable_pages(system, SYSTEM_PAGES_UNREACHABLE, bound, nullptr));
  }

  // Allocated data pages, kept while a savepoint may need them.
  std::map<TransactionId, PageSet> allocated_by_nondurable = mem_->take_nondurable_allocation_records();
  std::unique_lock system_lock(system_tables_lock_);
  TableTree& system = *system_tables_.table_tree;
  std::optional<TransactionId> earliest_savepoint;
  {
    KQ_TRY_ASSIGN(FreedPageTable table, FreedPageTable::open(system, DATA_PAGES_ALLOCATED));
    for (auto& [txn, pages] : allocated_by_nondurable)
      KQ_TRY(table.store_page_list(txn, std::vector<PageNumber>(pages.begin(), pages.end())));
    KQ_TRY(table.store_page_list(transaction_id_, std::vector<PageNumber>(allocated_data.begin(), allocated_data.end())));
    earliest_savepoint = tracker_->earliest_savepoint_transaction();
    const auto end = TransactionIdWithPagination{earliest_savepoint ? earliest_savepoint->value : 0, 0}.to_bytes();
    {
      ExtractIf<TransactionIdWithPaginationType, PageListType> prune(
          table.tree(), RangeBound::unbounded(), earliest_savepoint ? RangeBound::excluded(end) : RangeBound::unbounded(),
          [](std::span<const uint8_t>, std::span<const uint8_t>) { return true; });
      for (;;) {
        KQ_TRY_ASSIGN(std::optional<EntryGuards> removed, prune.next());
        if (!removed) break;
      }
    }
    table.close();
  }

  // System tables and allocator state.
  KQ_TRY(system.flush_table_root_updates());
  auto deleted = system.delete_table(ALLOCATOR_STATE);
  if (!deleted.ok()) return deleted.error().into_storage_error_unexpected();
  if (quick_repair_) KQ_TRY(write_allocator_state_table(system, *system_tables_.system_freed_pages));
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> system_root, system.tree().finalize_dirty_checksums());

  // The durable commit: from here on the transaction's state survives a crash.
  (void)page_allocator();
  KQ_TRY(mem_->commit(user_root, system_root, transaction_id_, two_phase_commit_, shrink_policy_));
  allocated_->clear();
  tracker_->release_non_durable_ancestors();
  // The system pages this commit replaced: the new state and the commit slot it replaced
  // (the previous durable state, synced before) name none of them.
  for (PageNumber page : system_tables_.system_freed_pages->take()) KQ_TRY(mem_->free_checked(page, nullptr));

  system_lock.unlock();

  // After the durable commit.
  if (!skip_post_commit_) KQ_TRY(post_commit_pass(user_root, earliest_savepoint));
  {
    std::lock_guard lock(system_tables_lock_);
    VEXD_CHECK(system_tables_.system_freed_pages->size() == 0,
               "assertion failed: self.system_tables.lock().unwrap().system_freed_pages().lock().unwrap().is_empty()");
    // The system definitions serve the next write transaction that begins from the root the
    // system tree now stands at.
    const std::optional<BtreeHeader> system_root = mem_->get_system_root();
    if (known_tables_ && !mem_->cache().io_failed() && system_root == system_tables_.table_tree->tree().root()) {
      known_tables_->system_definitions = system_tables_.table_tree->take_current_known_definitions();
      known_tables_->system_root = system_root;
      known_tables_->system_valid = !known_tables_->system_definitions.empty();
    }
  }
  {
    std::lock_guard lock(tables_lock_);
    VEXD_CHECK(tables_.freed_pages->size() == 0,
               "assertion failed: self.tables.lock().unwrap().freed_pages.lock().unwrap().is_empty()");
    // The definitions the committed tree holds serve the next write transaction that begins
    // from this root.
    if (known_tables_ && !mem_->cache().io_failed()) {
      known_tables_->definitions = tables_.table_tree->take_current_known_definitions();
      known_tables_->root = user_root;
      known_tables_->valid = !known_tables_->definitions.empty();
    }
  }
  return {};
}

}  // namespace vexd
