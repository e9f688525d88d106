#pragma once
// A deferred transaction on a locked connection: rolled back unless
// committed.
#include "db/sqlite.hpp"

namespace corvanta::db {

class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status<> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  bool open_ = true;
};

}  // namespace corvanta::db
