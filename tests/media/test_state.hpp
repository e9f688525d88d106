#pragma once
// A handler state for the plan tests over a given database and engine; a
// second one over the same database is what a restart sees.
#include <utility>  // before Asio (g++ 12)

#include <filesystem>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"

namespace corvanta::media::test {

inline SharedAppState plan_test_state(const Db& db, SharedEngine engine,
                                      const std::filesystem::path& data_dir,
                                      boost::asio::any_io_executor runtime) {
  ServerConfig config;
  config.data_dir = data_dir;
  auto made = new_app_state(AppStateInputs{.config = config,
                                           .db = db,
                                           .engine = std::move(engine),
                                           .viewer_secret = "viewer",
                                           .certificates = nullptr,
                                           .lookup = nullptr,
                                           .runtime = std::move(runtime),
                                           .trusted_origins = {}});
  EXPECT_TRUE(made) << made.error();
  return made ? *made : nullptr;
}

}  // namespace corvanta::media::test
