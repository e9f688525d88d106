#pragma once
// Db: the one SQLite connection of the process behind a mutex, and the
// current settings snapshot behind a reader-writer lock. Copies share both.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <utility>
#include <boost/asio/any_io_executor.hpp>

#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "lib/result.hpp"

namespace corvanta {

namespace db {
struct DbState;
class IssuedTokenHandover;
}

// Exclusive use of the connection for one operation. A fault that escapes
// while it is held poisons the connection for every later operation.
class DbLock {
 public:
  DbLock(DbLock&&) noexcept = default;
  DbLock& operator=(DbLock&&) noexcept = default;
  ~DbLock();
  db::Connection& conn() const { return *conn_; }
  db::Connection* operator->() const { return conn_; }
  // The tokens of approved device codes waiting for their app; guarded by
  // this lock like the connection.
  db::IssuedTokenHandover& handover() const { return *handover_; }

 private:
  friend class Db;
  DbLock(std::unique_lock<std::mutex> lock, db::Connection* conn, db::IssuedTokenHandover* handover,
         std::atomic<bool>* poisoned)
      : lock_(std::move(lock)), conn_(conn), handover_(handover), poisoned_(poisoned),
        uncaught_(std::uncaught_exceptions()) {}
  std::unique_lock<std::mutex> lock_;
  db::Connection* conn_;
  db::IssuedTokenHandover* handover_;
  std::atomic<bool>* poisoned_;
  int uncaught_;
};

class Db {
 public:
  // The lock of the connection, or "db lock poisoned".
  Result<DbLock> db_lock() const;

  // The current settings record; takes only the snapshot's read lock.
  std::shared_ptr<const CorvantaSettings> current_settings() const;

  // The blocking pool that run_blocking hands operations to.
  const boost::asio::any_io_executor& blocking_executor() const;

  const std::filesystem::path& path() const;

 private:
  friend Result<Db> open_db(const std::filesystem::path& path, boost::asio::any_io_executor blocking);
  friend Result<CorvantaSettings> save_settings(const Db& db, const nlohmann::json& patch);
  explicit Db(std::shared_ptr<db::DbState> state) : state_(std::move(state)) {}
  // Under the snapshot's write lock; callers hold the connection lock first.
  void publish_settings(CorvantaSettings settings) const;
  std::shared_ptr<db::DbState> state_;
};

// Creates missing parent directories, opens (or creates) the file with
// owner-only permissions, applies the schema and loads the settings record.
// `blocking` is the pool that run_blocking uses for this Db.
Result<Db> open_db(const std::filesystem::path& path, boost::asio::any_io_executor blocking);

// Free form of Db::current_settings.
inline std::shared_ptr<const CorvantaSettings> current_settings(const Db& db) {
  return db.current_settings();
}

}  // namespace corvanta
