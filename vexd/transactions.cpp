#include "vexd/transactions.h"

namespace vexd {

std::shared_ptr<TransactionGuard> TransactionGuard::read(TransactionId id,
                                                         std::shared_ptr<TransactionTracker> tracker) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(Kind::Read, id, std::move(tracker)));
}

std::shared_ptr<TransactionGuard> TransactionGuard::write(TransactionId id,
                                                          std::shared_ptr<TransactionTracker> tracker) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(Kind::Write, id, std::move(tracker)));
}

std::shared_ptr<TransactionGuard> TransactionGuard::untracked() {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(Kind::Untracked, TransactionId{}, nullptr));
}

TransactionGuard::~TransactionGuard() {
  if (!tracker_) return;
  if (kind_ == Kind::Read) tracker_->release_read_transaction(id_);
  if (kind_ == Kind::Write) tracker_->end_write_transaction(id_);
}

void TransactionGuard::poison(const StorageError& error) {
  std::lock_guard guard(lock_);
  if (!poison_) poison_ = error;
}

Status TransactionGuard::check_poisoned() const {
  std::lock_guard guard(lock_);
  if (poison_) return *poison_;
  return {};
}

bool TransactionGuard::poisoned() const {
  std::lock_guard guard(lock_);
  return poison_.has_value();
}

}  // namespace vexd
