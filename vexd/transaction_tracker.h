// The transaction tracker of one database: it issues transaction ids, lets one write
// transaction run at a time, counts the holders of the committed states that must stay
// readable (persistent savepoints, pending non-durable commits) and parks the page store of a
// database dropped while its write transaction runs. TransactionGuard is a transaction's
// place in the tracker, shared by the transaction and every tree handle made for it.
//
// All tracker state is under one mutex; the only wait is that of a second writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/header.h"

namespace vexd {

class PageManager;

using SavepointId = uint64_t;

class TransactionTracker {
 public:
  // Closes a database whose close was deferred: runs when the write transaction it waited for
  // has ended (installed by the database layer).
  using DeferredClose = std::function<void(const std::shared_ptr<TransactionTracker>&, std::shared_ptr<PageManager>)>;

  // The tracker of a database whose latest commit is `latest_commit`: the first write id is
  // latest_commit + 2 (open uses the id in between).
  TransactionTracker(TransactionId latest_commit, DeferredClose deferred_close);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits while a write transaction runs, then issues the next id to a new one.
  TransactionId acquire_write_id();
  // Ends the write transaction `id` (which must be the running one), wakes one waiter and hands
  // out the parked page store, if any.
  std::shared_ptr<PageManager> finish_write(TransactionId id);
  // Parks the page store while a write transaction runs; false: none runs, close at once.
  bool defer_close(std::shared_ptr<PageManager> manager);
  void release_read(TransactionId id);
  // The running writer `write_id` takes `new_id` (= last issued + 1) for its post-commit pass.
  void claim_post_commit_id(TransactionId new_id, TransactionId write_id);
  void record_non_durable_commit(TransactionId id, TransactionId durable_ancestor);
  // After a durable commit: every pending non-durable commit is durable now.
  void release_non_durable_ancestors();
  std::optional<TransactionId> oldest_reader();
  std::optional<TransactionId> earliest_savepoint_transaction();
  bool has_savepoints();
  void load_persistent_savepoint(SavepointId savepoint, TransactionId transaction);

  // For inspection.
  TransactionId last_issued_id();
  std::map<TransactionId, uint64_t> reader_counts();
  std::map<TransactionId, TransactionId> pending_non_durable_commits();
  std::map<SavepointId, TransactionId> valid_savepoints();
  std::set<SavepointId> persistent_savepoints();

  void run_deferred_close(const std::shared_ptr<TransactionTracker>& self, std::shared_ptr<PageManager> manager) {
    if (deferred_close_fn_) deferred_close_fn_(self, std::move(manager));
  }

 private:
  void release_read_locked(TransactionId id);

  std::mutex lock_;
  std::condition_variable writer_released_;
  std::optional<TransactionId> active_writer_;
  std::map<TransactionId, uint64_t> reader_counts_;  // entries have a count >= 1
  TransactionId last_issued_id_;
  std::map<SavepointId, TransactionId> valid_savepoints_;
  std::set<SavepointId> persistent_savepoints_;  // a subset of valid_savepoints_'s keys
  std::map<TransactionId, TransactionId> pending_non_durable_commits_;  // id -> durable ancestor
  std::shared_ptr<PageManager> deferred_close_;
  const DeferredClose deferred_close_fn_;
};

// A transaction's place in its tracker. A write guard ends the write transaction when its last
// reference goes (and closes a database parked meanwhile); an untracked guard (open and repair
// reading trees before any transaction exists) is known to no tracker.
class TransactionGuard {
 public:
  enum class Kind { Write, Untracked };

  static std::shared_ptr<TransactionGuard> write(TransactionId id, std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TransactionGuard> untracked();
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  Kind kind() const { return kind_; }
  // Ends the process for an untracked guard.
  TransactionId id() const;

  // A tree mutation of a write transaction that failed part-way may have freed or rewritten
  // pages its unchanged root still names: from then on every operation of the transaction
  // answers that failure and only an abort remains, so the state is never committed.
  void poison(const StorageError& error);
  // Inline: every tree operation asks first; the lock is taken only once poisoned.
  Status check_poisoned() const {
    if (!poisoned_.load(std::memory_order_acquire)) return {};
    return poison_error();
  }
  bool poisoned() const;

 private:
  TransactionGuard(Kind kind, TransactionId id, std::shared_ptr<TransactionTracker> tracker)
      : kind_(kind), id_(id), tracker_(std::move(tracker)) {}
  const Kind kind_;
  const TransactionId id_;
  std::shared_ptr<TransactionTracker> tracker_;
  Status poison_error() const;
  mutable std::mutex lock_;
  std::optional<StorageError> poison_;
  std::atomic<bool> poisoned_{false};  // set, after poison_, under the lock
};

}  // namespace vexd
