#include "db/transaction.hpp"

#include <utility>

namespace corvanta::db {

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto st = conn.exec_batch("BEGIN DEFERRED"); !st) return err(std::move(st).error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // A failed commit may have left the transaction open; this ends it too.
  if (open_) (void)conn_->exec_batch("ROLLBACK");
}

Status<> Transaction::commit() {
  auto st = conn_->exec_batch("COMMIT");
  if (st) open_ = false;
  return st;
}

}  // namespace corvanta::db
