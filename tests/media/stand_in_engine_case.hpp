#pragma once
// The case that reads through the stand-in engine with a handler state: a
// scratch folder, the database, the engine and the state, every stream
// closed at its end.
#include <utility>  // before Asio (g++ 12)

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "bridge/async_harness.hpp"
#include "fake_engine/fake_engine.hpp"
#include "media/test_state.hpp"

namespace corvanta::media::test {

class StandInEngineCase : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_engine::reset();
    dir = std::filesystem::temp_directory_path() /
          ("cv-engine-case-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = open_db(dir / "corvanta.sqlite", pool.get_executor());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(*opened);
    auto started = rt.run(start_engine(pool.get_executor(), "{}"));
    ASSERT_TRUE(started);
    engine = *started;
    state = make_state();
  }
  void TearDown() override {
    fake_engine::hold(fake_engine::Hold::reads, false);
    fake_engine::hold(fake_engine::Hold::opens, false);
    state.reset();
    // Nothing may keep a stream open once the work is over.
    EXPECT_TRUE(streams_closed());
    if (engine) rt.run(shutdown_engine(engine));
    engine.reset();
    pool.join();
    std::filesystem::remove_all(dir);
  }

  // A fresh handler state over the same database: what a restart sees.
  SharedAppState make_state() { return plan_test_state(*db, engine, dir, rt.executor()); }

  bool streams_closed() {
    return corvanta::testing::eventually([&] {
      auto c = fake_engine::counters();
      return engine->open_streams.load() == 0 && c.close_calls == c.streams_made;
    });
  }

  std::filesystem::path dir;
  corvanta::testing::Runtime rt{2};
  async::BlockingPool pool{4};
  std::optional<Db> db;
  SharedEngine engine;
  SharedAppState state;
};

}  // namespace corvanta::media::test
