/*
 * Checks what opening a database does to the file system and the schema, then how work on it runs.
 * The first part covers fresh files, missing directories, a file locked by another connection and
 * the upgrade of older tables. The second covers the key-value calls and run_blocking, which sends
 * a task to the thread pool and must leave the database usable when that task throws. Tests that
 * open their own database join the pool before removing the temporary directory.
 */
#include <sys/stat.h>

#include <sqlite3.h>

#include <fstream>
#include <atomic>
#include <thread>

#include <utility>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "core/db_test_fixture.hpp"
#include "db/blocking.hpp"
#include "db/kv.hpp"
#include "db/sqlite.hpp"

namespace corvanta {
namespace {

using testing::DbFixture;

// Reads the first column of each row, which must not be NULL. The statement is declared after the
// lock, so it is destroyed first and never outlives the hold on the connection.
std::vector<std::string> names(DbFixture& f, const std::string& sql) {
  std::vector<std::string> out;
  auto lock = f.db().db_lock();
  auto stmt = lock->conn().prepare(sql);
  while (*stmt->step()) out.push_back(*stmt->text(0));
  return out;
}

// Keeps the permission bits and drops the file type that st_mode also carries. If stat fails, the
// zeroed struct yields 0, which matches no expected mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(DbFixture, FreshDatabaseHasTheWholeSchemaAndOwnerOnlyFiles) {
  // The list is exact, so a table added to the schema has to be added here too, in name order.
  EXPECT_EQ(names(*this, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"info_cache", "keyframe_plans", "kv", "peer_cache", "probes",
                                      "settings", "torrents", "v1_device_codes", "v1_devices",
                                      "v1_sync_tokens", "viewed"}));
  // SQLite creates the sqlite_autoindex entries itself for UNIQUE and PRIMARY KEY constraints, so
  // they are left out.
  EXPECT_EQ(names(*this,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                  "'sqlite_autoindex%' ORDER BY name"),
            (std::vector<std::string>{"idx_peer_cache_seen_at", "idx_torrents_timestamp",
                                      "idx_v1_codes_expires", "idx_v1_devices_sync",
                                      "idx_v1_sync_parent"}));
  EXPECT_EQ(count("PRAGMA user_version"), 1);
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  // In WAL mode the side files exist while the connection is open. The -wal file holds page
  // contents, so it needs the same 0600 mode as the database.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto p = path_;
    // Appends plain text to the file name; the / operator would add a path component instead.
    p += suffix;
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
}

TEST(DbOpen, CreatesMissingParentDirectories) {
  auto dir = testing::make_temp_dir();
  boost::asio::thread_pool pool{1};
  auto path = dir / "a" / "b" / "corvanta.sqlite";
  {
    // The inner block closes the database before the pool is joined and the directory removed.
    auto db = open_db(path, pool.get_executor());
    ASSERT_TRUE(db.ok()) << db.error();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  pool.join();
  std::filesystem::remove_all(dir);
}

TEST(DbOpen, ParentThatIsAFileFails) {
  auto dir = testing::make_temp_dir();
  boost::asio::thread_pool pool{1};
  { std::ofstream(dir / "file") << "x"; }
  auto db = open_db(dir / "file" / "corvanta.sqlite", pool.get_executor());
  ASSERT_FALSE(db.ok());
  // rfind from position 0 tests for a prefix. The rest of the message is left open because it
  // depends on the system.
  EXPECT_EQ(db.error().rfind("create db dir: ", 0), 0u) << db.error();
  pool.join();
  std::filesystem::remove_all(dir);
}

// Another connection holding the file a moment, as one closing it does for
// its last checkpoint: the open waits for it instead of failing.
TEST(DbOpen, WaitsOutALockAnotherConnectionHoldsForAMoment) {
  auto dir = testing::make_temp_dir();
  boost::asio::thread_pool pool{1};
  const auto path = dir / "corvanta.sqlite";
  // Creates the file and its schema, then closes again at once, as the result is a temporary. The
  // second open therefore meets a complete database.
  ASSERT_TRUE(open_db(path, pool.get_executor()).ok());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  // In WAL mode BEGIN EXCLUSIVE alone still lets others read. The exclusive locking mode is what
  // shuts out the opening connection entirely.
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Starts the holder's 300 ms only when the open is about to begin, so a slow thread start can't
  // let the lock go too early.
  std::atomic<bool> asked{false};
  std::thread release([&] {
    while (!asked.load()) std::this_thread::yield();
    // Under the exclusive locking mode COMMIT keeps the file lock, so it is the close that lets
    // the waiting open continue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  });
  asked = true;
  auto db = open_db(path, pool.get_executor());
  // Joined before the result is checked, since destroying a thread that is still joinable ends the
  // program.
  release.join();
  EXPECT_TRUE(db.ok()) << db.error();
  pool.join();
  std::filesystem::remove_all(dir);
}

// An older database: the device tables without their later columns.
void write_old_database(const std::filesystem::path& path, std::int64_t user_version) {
  auto conn = db::Connection::open(path.string());
  ASSERT_TRUE(conn.ok());
  std::string sql =
      "CREATE TABLE v1_devices (id TEXT PRIMARY KEY, token_hash TEXT UNIQUE NOT NULL, label TEXT "
      "NOT NULL, created_at INTEGER NOT NULL, revoked_at INTEGER, kind TEXT);"
      "CREATE TABLE v1_device_codes (device_code TEXT PRIMARY KEY, user_code TEXT UNIQUE NOT NULL, "
      "label TEXT NOT NULL, status TEXT NOT NULL, device_id TEXT, issued_token TEXT, expires_at "
      "INTEGER NOT NULL, created_at INTEGER NOT NULL);"
      "CREATE TABLE v1_sync_tokens (id TEXT PRIMARY KEY, token_hash TEXT UNIQUE NOT NULL, "
      "parent_device_id TEXT NOT NULL, created_at INTEGER NOT NULL, revoked_at INTEGER);"
      "INSERT INTO v1_devices (id, token_hash, label, created_at, kind) VALUES ('d1', 't1', 'tv', 5, 'tv');"
      "PRAGMA user_version = " + std::to_string(user_version) + ";";
  ASSERT_TRUE(conn->exec_batch(sql.c_str()).ok());
}

// Column 1 of table_info is the column's name, and rows come in table order, which lets the
// migration test compare positions as well.
std::vector<std::string> columns(Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto lock = db.db_lock();
  auto stmt = lock->conn().prepare("PRAGMA table_info(" + table + ")");
  while (*stmt->step()) out.push_back(*stmt->text(1));
  return out;
}

TEST(DbMigration, AddsMissingColumnsAndKeepsRowsAndVersion) {
  struct Case {
    std::int64_t stored_version;
    std::int64_t expected_version;
  };
  // A stored version below 1 is raised to 1, even a negative one. A higher version, 7, is left
  // alone and not lowered.
  for (Case c : {Case{0, 1}, Case{-3, 1}, Case{7, 7}}) {
    auto dir = testing::make_temp_dir();
    auto path = dir / "old.sqlite";
    write_old_database(path, c.stored_version);
    boost::asio::thread_pool pool{1};
    // The first round upgrades the file. The second opens the upgraded file, where adding a column
    // again would fail as a duplicate.
    for (int round = 0; round < 2; ++round) {
      auto db = open_db(path, pool.get_executor());
      ASSERT_TRUE(db.ok()) << db.error();
      // Added columns follow the old ones. Here kind was already present and keeps its place,
      // while in v1_device_codes it is among the added ones.
      EXPECT_EQ(columns(*db, "v1_devices"),
                (std::vector<std::string>{"id", "token_hash", "label", "created_at", "revoked_at",
                                          "kind", "device_key_hash", "sync_token_id", "platform",
                                          "last_seen_at", "last_ip"}));
      EXPECT_EQ(columns(*db, "v1_device_codes"),
                (std::vector<std::string>{"device_code", "user_code", "label", "status", "device_id",
                                          "issued_token", "expires_at", "created_at",
                                          "issued_sync_token", "device_key_hash", "kind", "platform",
                                          "client_ip"}));
      EXPECT_EQ(columns(*db, "v1_sync_tokens").back(), "name");
      auto lock = db->db_lock();
      auto v = lock->conn().prepare("PRAGMA user_version");
      ASSERT_TRUE(*v->step());
      EXPECT_EQ(*v->int64(0), c.expected_version) << "stored " << c.stored_version;
      auto row = lock->conn().prepare("SELECT label FROM v1_devices WHERE id = 'd1'");
      ASSERT_TRUE(*row->step());
      EXPECT_EQ(*row->text(0), "tv");
    }
    pool.join();
    std::filesystem::remove_all(dir);
  }
}

TEST_F(DbFixture, KvGetAndSet) {
  auto missing = kv_get(db(), "nothing");
  ASSERT_TRUE(missing.ok());
  // A missing key is a success with an empty value, so callers can tell it from a failed read.
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(kv_set(db(), "pair_announced:https://a.example", "1").ok());
  ASSERT_TRUE(kv_set(db(), "pair_announced:https://a.example", "2").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'pair_announced:%'"), 1);
  // The first star unwraps the result, the second the optional inside it.
  EXPECT_EQ(**kv_get(db(), "pair_announced:https://a.example"), "2");
  // Quotes in keys and values are data, not SQL.
  ASSERT_TRUE(kv_set(db(), "k'); DROP TABLE kv; --", "v'").ok());
  EXPECT_EQ(**kv_get(db(), "k'); DROP TABLE kv; --"), "v'");
}

// Runs the task on the calling thread: io.run returns once the coroutine is finished and no work
// is left. The references captured by the lambda stay valid because this function doesn't return
// before that. The optional spares T a default constructor.
template <class T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST_F(DbFixture, RunBlockingRunsOnThePoolAndResumesOnTheCaller) {
  boost::asio::io_context io;
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on, resumed_on;
  // The coroutine reaches its captures through this temporary closure. That works because the
  // closure lives until the end of the full expression, and run_coroutine has finished the task by
  // then.
  auto value = run_coroutine(io, [&]() -> boost::asio::awaitable<Result<std::string>> {
    auto r = co_await run_blocking(db(), [&](Db& db) -> Result<std::string> {
      ran_on = std::this_thread::get_id();
      if (auto st = kv_set(db, "k", "v"); !st) return err(st.error());
      auto v = kv_get(db, "k");
      if (!v) return err(v.error());
      return **v;
    });
    resumed_on = std::this_thread::get_id();
    co_return r;
  }());
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, "v");
  // The body must leave the caller's thread, and the code after co_await must come back to it.
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(resumed_on, caller);
}

TEST_F(DbFixture, AFaultHoldingTheLockIsRecoveredFromByTheNextOperation) {
  boost::asio::io_context io;
  ASSERT_TRUE(kv_set(db(), "kept", "1").ok());
  // The fault leaves a transaction open with a write in it.
  auto faulted = run_coroutine(io, run_blocking(db(), [](Db& db) -> Status<> {
    // The exception unwinds through this lock while BEGIN is still open, so the lock is released
    // with an unfinished transaction on the connection.
    auto lock = db.db_lock();
    if (!lock) return err(lock.error());
    if (auto st = lock->conn().exec_batch("BEGIN"); !st) return st;
    if (auto st = db::kv_set_locked(lock->conn(), "k", "half"); !st) return st;
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(faulted.ok());
  // The exception doesn't reach the awaiting side; its text comes back as an ordinary error.
  EXPECT_EQ(faulted.error(), "db task join error: boom");
  auto later = kv_get(db(), "k");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_FALSE(*later) << "the faulted write was rolled back";
  EXPECT_EQ(kv_get(db(), "kept").value(), std::optional<std::string>("1"));
  // A further write and read show that the connection is out of the abandoned transaction and
  // works normally.
  ASSERT_TRUE(kv_set(db(), "k", "v").ok());
  EXPECT_EQ(kv_get(db(), "k").value(), std::optional<std::string>("v"));
}

TEST_F(DbFixture, AFaultWithoutTheLockDoesNotPoison) {
  boost::asio::io_context io;
  auto faulted = run_coroutine(io, run_blocking(db(), [](Db&) -> Status<> {
    throw std::runtime_error("outside");
  }));
  EXPECT_EQ(faulted.error(), "db task join error: outside");
  // The throwing task never took the lock, so the next call succeeds with nothing to recover.
  EXPECT_TRUE(kv_get(db(), "k").ok());
}

}  // namespace
}  // namespace corvanta
