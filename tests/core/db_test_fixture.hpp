/*
 * Opens a new SQLite file for each test and lets the test look beneath the row operations. SetUp
 * creates the directory, opens the database on the pool's executor and keeps it in db_, which db()
 * and the SQL helpers all dereference, so none of them may run before it has succeeded. TearDown
 * undoes this in reverse: the database goes first, then the pool is joined, then the directory is
 * removed.
 */
#pragma once
// A fresh database in its own temporary directory, with a blocking pool.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <utility>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "db/db.hpp"

namespace corvanta::testing {

inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cv-db-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, which is why tmpl, and not the returned
  // pointer, gives the path below.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return std::filesystem::path(tmpl);
}

class DbFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = make_temp_dir();
    path_ = dir_ / "corvanta.sqlite";
    auto opened = open_db(path_, pool_.get_executor());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    db_.reset();
    pool_.join();
    // With an error_code, remove_all reports a failed removal there instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Db& db() { return *db_; }
  // Raw SQL for arranging rows the operations would never write.
  void exec(const std::string& sql) {
    auto lock = db_->db_lock();
    ASSERT_TRUE(lock.ok()) << lock.error();
    auto st = lock->conn().exec_batch(sql.c_str());
    ASSERT_TRUE(st.ok()) << st.error();
  }
  std::int64_t count(const std::string& sql) {
    auto lock = db_->db_lock();
    EXPECT_TRUE(lock.ok());
    auto stmt = lock->conn().prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    return *stmt->int64(0);
  }
  std::string text(const std::string& sql) {
    auto lock = db_->db_lock();
    EXPECT_TRUE(lock.ok());
    auto stmt = lock->conn().prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    auto t = stmt->text(0);
    return t.ok() ? *t : std::string("<not text>");
  }

  // Declared before db_, so it is destroyed after it and the executor given to open_db outlives
  // the database.
  boost::asio::thread_pool pool_{2};
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::optional<Db> db_;
};

}  // namespace corvanta::testing
