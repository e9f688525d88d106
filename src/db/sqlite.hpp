#pragma once
// Thin RAII layer over the SQLite C API: one connection, prepared statements
// with bound parameters. Errors carry SQLite's own message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvanta::db {

class Statement;

// Parameter wrappers for Connection::prepare_bound.
struct Blob {
  std::span<const std::uint8_t> bytes;
};
struct Null {};

// How long a statement waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  // Opens read-write, creating the file; URI names allowed, no SQLite mutex
  // (the connection is only ever used under the lock of Db).
  static Result<Connection> open(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Prepares and binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Result<Statement> prepare_bound(std::string_view sql, const Args&... args);
  // Runs a fixed batch of statements without parameters (schema text only).
  Status<> exec_batch(const char* sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  Status<> bind(int index, std::int64_t value);
  Status<> bind(int index, std::string_view value);
  Status<> bind_blob(int index, std::span<const std::uint8_t> value);
  Status<> bind_null(int index);
  Status<> bind(int index, Blob value) { return bind_blob(index, value.bytes); }
  Status<> bind(int index, Null) { return bind_null(index); }

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status<> run();

  // Typed column reads of the current row; a value of another storage class
  // is an error, as is NULL for the non-optional reads.
  Result<std::string> text(int column) const;
  Result<std::int64_t> int64(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> optional_blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status<> check_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <class... Args>
Result<Statement> Connection::prepare_bound(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  int index = 0;
  std::string failure;
  auto bind_one = [&](const auto& arg) {
    ++index;
    if (!failure.empty()) return;
    using A = std::decay_t<decltype(arg)>;
    Status<> st = ok_unit();
    if constexpr (std::is_integral_v<A>)
      st = stmt->bind(index, static_cast<std::int64_t>(arg));
    else if constexpr (std::is_same_v<A, Blob> || std::is_same_v<A, Null>)
      st = stmt->bind(index, arg);
    else
      st = stmt->bind(index, std::string_view(arg));
    if (!st) failure = st.error();
  };
  (bind_one(args), ...);
  if (!failure.empty()) return err(std::move(failure));
  return stmt;
}

}  // namespace corvanta::db
