/*
 * Lets one write transaction run at a time and counts how many holders still need each committed
 * state. A writer waits in acquire_write_id until the active slot is empty; finish_write empties
 * it, wakes a waiter and hands back a parked page store. Savepoint loads and non-durable commits
 * add to the same counts, whose lowest key is the oldest state in use. TransactionGuard ends its
 * write when destroyed and keeps the error that poisoned it.
 */
#include "vexd/transaction_tracker.h"

#include "vexd/assert.h"

namespace vexd {
namespace {

std::string equality_failure(uint64_t left, uint64_t right) {
  return str_cat("assertion `left == right` failed\n  left: ", left, "\n right: ", right);
}

}  // namespace

// With latest_commit 7 the counter starts at 8, and the first acquire_write_id returns 9.
TransactionTracker::TransactionTracker(TransactionId latest_commit, DeferredClose deferred_close)
    : last_issued_id_{latest_commit.value + 1}, deferred_close_fn_(std::move(deferred_close)) {}

TransactionId TransactionTracker::acquire_write_id() {
  std::unique_lock guard(lock_);
  // The condition is tested again under the lock after each wake, so a spurious wake, or another
  // writer taking the slot first, sends this thread back to waiting.
  writer_released_.wait(guard, [&] { return !active_writer_.has_value(); });
  last_issued_id_.value += 1;
  active_writer_ = last_issued_id_;
  return last_issued_id_;
}

std::shared_ptr<PageManager> TransactionTracker::finish_write(TransactionId id) {
  std::lock_guard guard(lock_);
  VEXD_CHECK(active_writer_.has_value(), "finish_write without an active write transaction");
  VEXD_CHECK(*active_writer_ == id, equality_failure(active_writer_->value, id.value));
  active_writer_.reset();
  writer_released_.notify_one();
  // Moving out leaves the member null, so a parked page store is handed out once and the next
  // writer's end finds none.
  return std::move(deferred_close_);
}

bool TransactionTracker::defer_close(std::shared_ptr<PageManager> manager) {
  std::lock_guard guard(lock_);
  // The test and the parking happen under one hold of the lock. Otherwise finish_write could run
  // between them and leave the page store parked with no writer to collect it.
  if (!active_writer_) return false;
  deferred_close_ = std::move(manager);
  return true;
}

void TransactionTracker::release_read_locked(TransactionId id) {
  auto entry = reader_counts_.find(id);
  VEXD_CHECK(entry != reader_counts_.end(), str_cat("no reader holds ", id.debug_string()));
  // Erasing at zero keeps each remaining count at 1 or more, so oldest_reader can take the first
  // key without looking at its count.
  if (--entry->second == 0) reader_counts_.erase(entry);
}

void TransactionTracker::release_read(TransactionId id) {
  std::lock_guard guard(lock_);
  release_read_locked(id);
}

void TransactionTracker::claim_post_commit_id(TransactionId new_id, TransactionId write_id) {
  std::lock_guard guard(lock_);
  VEXD_CHECK(active_writer_.has_value(), "claim_post_commit_id without an active write transaction");
  VEXD_CHECK(*active_writer_ == write_id, equality_failure(active_writer_->value, write_id.value));
  // With 9 issued last, only 10 is accepted. The active writer keeps its old id, which
  // finish_write still has to be given.
  VEXD_CHECK(new_id.value == last_issued_id_.value + 1, equality_failure(new_id.value, last_issued_id_.value + 1));
  last_issued_id_ = new_id;
}

void TransactionTracker::record_non_durable_commit(TransactionId id, TransactionId durable_ancestor) {
  std::lock_guard guard(lock_);
  // The count goes to the ancestor, not to the new commit: pending commits 11 and 12 over ancestor
  // 9 give 9 a count of 2, and release_non_durable_ancestors takes both off again.
  reader_counts_[durable_ancestor] += 1;
  VEXD_CHECK(pending_non_durable_commits_.emplace(id, durable_ancestor).second,
             "assertion failed: state.pending_non_durable_commits.insert(id, durable_ancestor).is_none()");
}

void TransactionTracker::release_non_durable_ancestors() {
  std::lock_guard guard(lock_);
  std::map<TransactionId, TransactionId> pending;
  pending.swap(pending_non_durable_commits_);
  // The lock is already held and std::mutex is not recursive, so this must be the locked variant
  // and not release_read.
  for (const auto& [id, ancestor] : pending) release_read_locked(ancestor);
}

std::optional<TransactionId> TransactionTracker::oldest_reader() {
  std::lock_guard guard(lock_);
  if (reader_counts_.empty()) return std::nullopt;
  return reader_counts_.begin()->first;
}

std::optional<TransactionId> TransactionTracker::earliest_savepoint_transaction() {
  std::lock_guard guard(lock_);
  if (valid_savepoints_.empty()) return std::nullopt;
  // Entries are ordered by savepoint id, so this is the earliest transaction only while no higher
  // savepoint id names an older one.
  return valid_savepoints_.begin()->second;
}

bool TransactionTracker::has_savepoints() {
  std::lock_guard guard(lock_);
  return !valid_savepoints_.empty();
}

void TransactionTracker::load_persistent_savepoint(SavepointId savepoint, TransactionId transaction) {
  std::lock_guard guard(lock_);
  // Call this once per savepoint: a repeated load would overwrite the same entries below but raise
  // the count again.
  reader_counts_[transaction] += 1;
  valid_savepoints_[savepoint] = transaction;
  persistent_savepoints_.insert(savepoint);
}

TransactionId TransactionTracker::last_issued_id() {
  std::lock_guard guard(lock_);
  return last_issued_id_;
}

std::map<TransactionId, uint64_t> TransactionTracker::reader_counts() {
  std::lock_guard guard(lock_);
  return reader_counts_;
}

std::map<TransactionId, TransactionId> TransactionTracker::pending_non_durable_commits() {
  std::lock_guard guard(lock_);
  return pending_non_durable_commits_;
}

std::map<SavepointId, TransactionId> TransactionTracker::valid_savepoints() {
  std::lock_guard guard(lock_);
  return valid_savepoints_;
}

std::set<SavepointId> TransactionTracker::persistent_savepoints() {
  std::lock_guard guard(lock_);
  return persistent_savepoints_;
}

// ---- TransactionGuard ----

std::shared_ptr<TransactionGuard> TransactionGuard::write(TransactionId id,
                                                          std::shared_ptr<TransactionTracker> tracker) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(Kind::Write, id, std::move(tracker)));
}

std::shared_ptr<TransactionGuard> TransactionGuard::untracked() {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(Kind::Untracked, TransactionId{}, nullptr));
}

TransactionId TransactionGuard::id() const {
  VEXD_CHECK(kind_ != Kind::Untracked, "TransactionGuard::id() called on an untracked guard");
  return id_;
}

TransactionGuard::~TransactionGuard() {
  if (kind_ != Kind::Write || !tracker_) return;
  // The tracker lock is released before a parked database is closed: the close begins and
  // commits a write transaction of its own.
  std::shared_ptr<PageManager> parked = tracker_->finish_write(id_);
  if (parked) tracker_->run_deferred_close(tracker_, std::move(parked));
}

void TransactionGuard::poison(const StorageError& error) {
  std::lock_guard guard(lock_);
  // The first error is kept and later ones are dropped. The flag is stored after it, so a
  // check_poisoned that sees the flag also finds the error.
  if (!poison_) poison_ = error;
  poisoned_.store(true, std::memory_order_release);
}

Status TransactionGuard::poison_error() const {
  std::lock_guard guard(lock_);
  if (poison_) return *poison_;
  return {};
}

bool TransactionGuard::poisoned() const {
  std::lock_guard guard(lock_);
  return poison_.has_value();
}

}  // namespace vexd
