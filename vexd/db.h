// Database: the open handle of one vexd database file.
//
// Open and close protocol (header flags): every open sets recovery_required on disk; a clean
// close makes an empty quick-repair commit that stores the allocator state ("allocator_state",
// stamped with that commit's id), then clears the flag. An open loads the stored state when
// the header's two_phase_commit flag is set and the stamp equals the latest commit's id;
// otherwise it repairs: it verifies the trees of the primary commit slot (falling back to the
// other slot when the last commit was one-phase), rebuilds the allocators from every reachable
// and every still-reserved page, and commits the result durably.
//
// Dropping a Database while one of its write transactions lives defers the close until that
// transaction ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vexd/transaction_tracker.h"
#include "vexd/transactions.h"
#include "vexd/tree_store/page_store/page_manager.h"

namespace vexd {

// Handed to the repair callback at 0.0, 0.3 (only when the other commit slot is tried), 0.6
// and 0.9; setting abort stops the repair with RepairCancelled.
struct RepairProgress {
  double progress = 0;
  bool abort = false;
};

using RepairCallback = std::function<void(RepairProgress&)>;

struct DatabaseOptions {
  uint64_t page_size = 4096;            // a power of two, at least 320
  std::optional<uint64_t> region_size;  // for a new file; absent: min(page size * 2^20, 4 GiB)
  uint64_t cache_size = 0x40000000;     // byte budget of the page cache
  RepairCallback repair_callback;
};

class Database {
 public:
  // Takes the backend (whose lock the caller took). Creates a database in an empty file, or in
  // the file of a creation that was cut short before its header was complete.
  static Result<std::unique_ptr<Database>, OpenError> open(std::unique_ptr<StorageBackend> backend,
                                                           const DatabaseOptions& options = {});
  ~Database();  // closes now, or when the live write transaction ends
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits while another write transaction of the database lives. PreviousIo or DatabaseClosed
  // after a failure of the file; Corrupted after a failed commit discarded the allocator state.
  Result<std::unique_ptr<WriteTransaction>> begin_write(bool allocate_lowest = false);
  // A read of the latest committed state (transactions.h): the same waits, checks and errors as
  // begin_write, and the same transaction id used up.
  Result<ReadTransaction> begin_read();

  // The steps behind the handle, also run by a deferred close.
  static Result<std::unique_ptr<WriteTransaction>> begin_write(const std::shared_ptr<TransactionTracker>& tracker,
                                                               const std::shared_ptr<PageManager>& mem,
                                                               bool allocate_lowest,
                                                               std::shared_ptr<KnownTables> known_tables = nullptr);
  static Status quick_repair_commit(const std::shared_ptr<TransactionTracker>& tracker,
                                    const std::shared_ptr<PageManager>& mem);
  static void close_now(const std::shared_ptr<TransactionTracker>& tracker, const std::shared_ptr<PageManager>& mem);

  // ---- repair (db_repair.cpp) ----
  // Rebuilds the allocators from the trees of a verified commit slot and commits durably;
  // recovery_required is clear afterwards.
  static Result<void, OpenError> repair(const std::shared_ptr<PageManager>& mem, const RepairCallback& callback);
  // The trees of the latest commit verify (checksums and structure). Damage is false; I/O
  // errors are errors.
  static Result<bool> verify_primary(const std::shared_ptr<PageManager>& mem);
  // Marks the table tree's pages and those of every table it lists.
  static Status mark_tables_allocated(const TableTreeReader& tree, const std::shared_ptr<PageManager>& mem);
  static Status mark_unreachable_pages(std::optional<BtreeHeader> system_root, const std::shared_ptr<PageManager>& mem,
                                       std::string_view table);

  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  Database(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)) {}
  // Loads the stored allocator state when it is valid; false when the database must be repaired.
  static Result<bool> load_allocator_state(const std::shared_ptr<PageManager>& mem);
  Status restore_savepoints();

  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<KnownTables> known_tables_ = std::make_shared<KnownTables>();
};

}  // namespace vexd
