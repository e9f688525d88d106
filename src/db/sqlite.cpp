/*
 * Wraps SQLite's C handles in movable owners and turns its return codes into results. A Connection
 * opens the database and prepares a Statement, which is then bound, stepped and read column by
 * column. The typed reads check the stored type first, so SQLite's silent conversions never apply.
 * A Statement borrows the raw database pointer for its error texts, so its Connection has to stay
 * open while the statement is in use.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace corvanta::db {

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string column_type_error(int column, const char* wanted, int found) {
  return "invalid column type " + std::string(type_name(found)) + " at index " +
         std::to_string(column) + ", expected " + wanted;
}
}  // namespace

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
  // Connection at the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, and that handle owns the message. The text is
    // copied before the close, which is needed on failure too.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return err(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  // Before any statement: the first one (the journal mode) already takes a
  // lock, which another connection closing the file (its last checkpoint)
  // may hold for a moment.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

// The source is left null, so only one of the two objects closes the handle.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // If statements are still open, close_v2 postpones the real close until the last one is
  // finalized, so a Statement may be destroyed after its Connection.
  if (db_) sqlite3_close_v2(db_);
}

// Compiles only the first statement in sql, and anything after it is ignored; use exec_batch for
// several. The length is passed along, so the text need not end in a null character.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return err(last_error());
  }
  return Statement(db_, stmt);
}

// Stops at the first failing statement. Those before it stay in effect unless the batch opened a
// transaction itself.
Status<> Connection::exec_batch(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    // SQLite allocated the message, so it must be released with its own free, after the copy
    // above.
    sqlite3_free(msg);
    return err(text);
  }
  return ok_unit();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status<> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return err(std::string(sqlite3_errmsg(db_)));
  return ok_unit();
}

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
Status<> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status<> Statement::bind(int index, std::string_view value) {
  // TRANSIENT makes SQLite take its own copy, so the caller's buffer may go away before the
  // statement is stepped.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status<> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must stay a blob, not turn into NULL.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Status<> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(std::string(sqlite3_errmsg(db_)));
}

// Steps to the end and discards any rows, so it also completes a statement that returns some.
Status<> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return err(std::move(r).error());
    if (!*r) return ok_unit();
  }
}

Result<std::string> Statement::text(int column) const {
  // The type is read before the value, because fetching a value may convert it and make the
  // reported type meaningless.
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return err(column_type_error(column, "Text", type));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text pointer, so that it counts the bytes of that UTF-8 form. Using the
  // count keeps null characters inside the text.
  int n = sqlite3_column_bytes(stmt_, column);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::int64_t> Statement::int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return err(column_type_error(column, "Integer", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// Keeps NULL and an empty blob apart: NULL gives no vector, a zero-length blob gives an empty one.
// SQLite returns a null pointer for the latter, hence the test before the copy.
Result<std::optional<std::vector<std::uint8_t>>> Statement::optional_blob(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  if (type != SQLITE_BLOB) return err(column_type_error(column, "Blob", type));
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  std::vector<std::uint8_t> out;
  if (p && n > 0) out.assign(p, p + n);
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

}  // namespace corvanta::db
