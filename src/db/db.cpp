#include "db/db.hpp"

#include <system_error>

#include "db/issued_tokens.hpp"
#include <sqlite3.h>

#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "platform/platform.hpp"

namespace corvanta {

namespace db {
struct DbState {
  std::mutex conn_mutex;
  std::atomic<bool> poisoned{false};
  Connection conn;
  // Lives and dies with the connection: tokens never outlast the process.
  IssuedTokenHandover handover;
  mutable std::shared_mutex settings_mutex;
  std::shared_ptr<const CorvantaSettings> settings;
  boost::asio::any_io_executor blocking;
  std::filesystem::path path;

  DbState(Connection c, boost::asio::any_io_executor ex, std::filesystem::path p)
      : conn(std::move(c)), blocking(std::move(ex)), path(std::move(p)) {}
};
}  // namespace db

namespace {

// The database file and its WAL companions hold secrets: owner only.
Status<> restrict_files(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    if (!platform::set_owner_only(file))
      return err("set owner-only permissions: " + file.string());
  }
  return ok_unit();
}

}  // namespace

DbLock::~DbLock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) poisoned_->store(true);
}

namespace {

// After a fault escaped while the connection was held: statements were
// finalized on the way out, so only a transaction left open can remain. It is
// rolled back; when that fails the connection is opened afresh.
Status<> recover_connection(db::DbState& state) {
  sqlite3* raw = state.conn.raw();
  if (raw && sqlite3_get_autocommit(raw)) return ok_unit();
  if (raw && sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK) return ok_unit();
  auto fresh = db::Connection::open(state.path.string());
  if (!fresh) return err(std::move(fresh).error());
  if (auto st = db::apply_schema(*fresh); !st) return err(std::move(st).error());
  state.conn = std::move(*fresh);
  return ok_unit();
}

}  // namespace

Result<DbLock> Db::db_lock() const {
  std::unique_lock<std::mutex> lock(state_->conn_mutex);
  if (state_->poisoned.load()) {
    if (auto st = recover_connection(*state_); !st)
      return err("db lock poisoned: " + std::move(st).error());
    state_->poisoned.store(false);
  }
  return DbLock(std::move(lock), &state_->conn, &state_->handover, &state_->poisoned);
}

std::shared_ptr<const CorvantaSettings> Db::current_settings() const {
  std::shared_lock lock(state_->settings_mutex);
  return state_->settings;
}

void Db::publish_settings(CorvantaSettings settings) const {
  auto fresh = std::make_shared<const CorvantaSettings>(std::move(settings));
  std::unique_lock lock(state_->settings_mutex);
  state_->settings = std::move(fresh);
}

const boost::asio::any_io_executor& Db::blocking_executor() const { return state_->blocking; }

const std::filesystem::path& Db::path() const { return state_->path; }

Result<Db> open_db(const std::filesystem::path& path, boost::asio::any_io_executor blocking) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return err("create db dir: " + ec.message());
  }
  // Created owner-only before SQLite opens them. On Linux SQLite gives its
  // journal files the database file's mode; on Windows it would create them
  // with the folder's ACL.
  if (!path.string().starts_with("file:")) {
#ifdef _WIN32
    const char* const suffixes[] = {"", "-wal", "-shm"};
#else
    const char* const suffixes[] = {""};
#endif
    for (const char* suffix : suffixes) {
      std::filesystem::path file = path;
      file += suffix;
      if (!platform::create_owner_only(file)) return err("create owner-only file: " + file.string());
    }
  }
  auto conn = db::Connection::open(path.string());
  if (!conn) return err(std::move(conn).error());
  if (auto st = restrict_files(path); !st) return err(std::move(st).error());
  if (auto st = db::apply_schema(*conn); !st) return err(std::move(st).error());
  // The WAL and shared-memory files exist once the journal mode is set.
  if (auto st = restrict_files(path); !st) return err(std::move(st).error());
  auto settings = db::load_and_upgrade_main_settings(*conn);
  if (!settings) return err(std::move(settings).error());

  auto state = std::make_shared<db::DbState>(std::move(*conn), std::move(blocking), path);
  state->settings = std::make_shared<const CorvantaSettings>(std::move(*settings));
  return Db(std::move(state));
}

}  // namespace corvanta
