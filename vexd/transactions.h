// What the trees need of a transaction: its id and the guard that keeps its snapshot alive.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/header.h"

namespace vexd {

// The transaction tracker's side of a guard: the last release of a guard hands its id back.
class TransactionTracker {
 public:
  virtual ~TransactionTracker() = default;
  virtual void release_read_transaction(TransactionId id) = 0;
  // Ends the write transaction and wakes one waiting writer.
  virtual void end_write_transaction(TransactionId id) = 0;
};

// Shared by a transaction and every tree handle, range and cursor made in it, so that the
// pages they read stay valid; the last reference releases the transaction in its tracker.
class TransactionGuard {
 public:
  enum class Kind { Read, Write, Untracked };

  static std::shared_ptr<TransactionGuard> read(TransactionId id, std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TransactionGuard> write(TransactionId id, std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TransactionGuard> untracked();
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  Kind kind() const { return kind_; }
  TransactionId id() const { return id_; }

  // A tree mutation of a write transaction that failed part-way may have freed or rewritten
  // pages its unchanged root still names: from then on every operation of the transaction
  // answers that failure and only an abort remains, so the state is never committed.
  void poison(const StorageError& error);
  Status check_poisoned() const;
  bool poisoned() const;

 private:
  TransactionGuard(Kind kind, TransactionId id, std::shared_ptr<TransactionTracker> tracker)
      : kind_(kind), id_(id), tracker_(std::move(tracker)) {}
  const Kind kind_;
  const TransactionId id_;
  std::shared_ptr<TransactionTracker> tracker_;
  mutable std::mutex lock_;
  std::optional<StorageError> poison_;
};

}  // namespace vexd
