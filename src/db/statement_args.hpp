#pragma once
// Internal helpers of the device rows: binding optional values and reading
// nullable columns with the plain Statement wrapper.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/sqlite.hpp"

namespace corvanta::db {

// Like Connection::prepare_bound, also taking std::optional values (absent
// binds NULL).
template <class... Args>
Result<Statement> prepare_args(Connection& conn, std::string_view sql, const Args&... args);

// Prepares, binds and runs a statement that returns no rows.
template <class... Args>
Status<> run_args(Connection& conn, std::string_view sql, const Args&... args);
// The same, giving the number of rows it changed.
template <class... Args>
Result<std::int64_t> run_changes(Connection& conn, std::string_view sql, const Args&... args);

// Nullable columns are selected as "CAST(column AS BLOB)": NULL stays NULL,
// text keeps its bytes and an integer becomes its decimal digits.
Result<std::optional<std::string>> nullable_text(const Statement& stmt, int column);
Result<std::optional<std::int64_t>> nullable_int64(const Statement& stmt, int column);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class A>
Status<> bind_arg(Statement& stmt, int index, const A& arg) {
  if constexpr (is_optional<A>::value) {
    if (!arg) return stmt.bind_null(index);
    return bind_arg(stmt, index, *arg);
  } else if constexpr (std::is_same_v<A, bool>) {
    return stmt.bind(index, static_cast<std::int64_t>(arg ? 1 : 0));
  } else if constexpr (std::is_integral_v<A>) {
    return stmt.bind(index, static_cast<std::int64_t>(arg));
  } else if constexpr (std::is_same_v<A, Null>) {
    return stmt.bind_null(index);
  } else {
    return stmt.bind(index, std::string_view(arg));
  }
}
}  // namespace detail

template <class... Args>
Result<Statement> prepare_args(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt;
  int index = 0;
  std::string failure;
  auto bind_one = [&](const auto& arg) {
    ++index;
    if (!failure.empty()) return;
    auto st = detail::bind_arg(*stmt, index, arg);
    if (!st) failure = std::move(st).error();
  };
  (bind_one(args), ...);
  if (!failure.empty()) return err(std::move(failure));
  return stmt;
}

template <class... Args>
Status<> run_args(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = prepare_args(conn, sql, args...);
  if (!stmt) return err(std::move(stmt).error());
  return stmt->run();
}

template <class... Args>
Result<std::int64_t> run_changes(Connection& conn, std::string_view sql, const Args&... args) {
  if (auto st = run_args(conn, sql, args...); !st) return err(std::move(st).error());
  return conn.changes();
}

}  // namespace corvanta::db
