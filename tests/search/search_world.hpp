/*
 * Sets up the search routes over a real application state and a database in a temporary directory,
 * and sends requests to them without a network listener. SetUp calls start(), which opens the
 * database once, starts the engine if asked, and then builds the state and its routes. A test may
 * call start() again to get a new state over the same settings. The helpers that send requests run
 * each one to its end, so test bodies stay sequential.
 */
#pragma once
// A real AppState over a temporary database (no engine), the search routes
// on it, and requests to them.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "auth/access_rules.hpp"
#include "db/settings_store.hpp"
#include "http/router_test_support.hpp"
#include "ffi/engine_handle.hpp"
#include "search/handlers.hpp"
#include "search/link_keys.hpp"

namespace corvanta::search_test {

using nlohmann::json;

// The stand-in engine's handle; none when it did not start.
inline boost::asio::awaitable<std::optional<SharedEngine>> start_stand_in_engine(
    boost::asio::any_io_executor blocking) {
  auto started = co_await start_engine(std::move(blocking), "{}");
  // The error is dropped here; start() only needs to know that there is no engine to fail its
  // assertion.
  if (!started) co_return std::nullopt;
  co_return *started;
}

class SearchWorld : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    // The state is missing when start() failed early, and TearDown still runs then.
    if (app_) app_->ops->prewarm->cancel_all();
    // The routes were built from the state, so they go before it, and the engine goes after both.
    routes_.reset();
    app_.reset();
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds the state again with this configuration (the database stays).
  void start(ServerConfig config) {
    // True only on the first call; a later start() keeps the directory, the database and what was
    // saved in it.
    if (dir_.empty()) {
      // The process id keeps parallel test processes apart, and the counter does the same for
      // tests within one process.
      static int serial = 0;
      dir_ = std::filesystem::temp_directory_path() /
             ("cv-search-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
      // Process ids are reused, so a directory left by an earlier run may bear this name.
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      auto db = open_db(dir_ / "corvanta.db", blocking_.get_executor());
      ASSERT_TRUE(db) << db.error();
      db_.emplace(*db);
    }
    config.data_dir = dir_;
    // The engine, like the database, is started once and handed to each state built later.
    if (with_engine_ && !engine_) {
      auto started = rt_.run(start_stand_in_engine(blocking_.get_executor()));
      ASSERT_TRUE(started);
      engine_ = *started;
    }
    // The .torrent URL hooks the server gives the torrent operations.
    auto made = new_app_state(AppStateInputs{.config = config,
                                             .db = *db_,
                                             .engine = engine_,
                                             .viewer_secret = "secret",
                                             .link_signing_key = {},
                                             .certificates = nullptr,
                                             .listen_port = 8090,
                                             .lookup = nullptr,
                                             .runtime = rt_.executor(),
                                             .trusted_origins = search::torrent_url_origins(config, *db_),
                                             .source_keys = search::torrent_url_keys(config, *db_)});
    ASSERT_TRUE(made) << made.error();
    app_ = *made;
    routes_.emplace(search::search_routes(app_));
  }

  // A failed save fails the test, but the assertion only leaves this helper, so the caller carries
  // on.
  void save(const json& patch) { ASSERT_TRUE(save_settings(*db_, patch).ok()); }

  // `owner`: none leaves OwnerSurfaceVerified off the request.
  mux::Response get(const std::string& target, std::optional<bool> owner = std::nullopt) {
    auto req = router_test::make_request("GET", target);
    if (owner) req.ext.insert(auth::OwnerSurfaceVerified{*owner});
    // Blocks until the route has answered.
    return rt_.run(routes_->dispatch(std::move(req)));
  }
  // `owner`: none leaves OwnerSurfaceVerified off the request.
  mux::Response post(const std::string& body, std::optional<bool> owner = true,
                     std::string content_type = "application/json") {
    // The target is fixed, and unlike get() the request is marked as the owner's unless the test
    // says otherwise.
    auto req = router_test::make_request("POST", "/api/sources", "127.0.0.1", {{"content-type", content_type}});
    req.body = router_test::body_of(body);
    if (owner) req.ext.insert(auth::OwnerSurfaceVerified{*owner});
    return rt_.run(routes_->dispatch(std::move(req)));
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  static json body_json(const mux::Response& r) { return json::parse(r.body.bytes, nullptr, false); }
  static std::string error_of(const mux::Response& r) { return body_json(r).value("error", "<none>"); }
  static std::string content_type(const mux::Response& r) {
    const std::string* ct = r.headers.get("content-type");
    return ct ? *ct : "";
  }
  std::shared_ptr<const CorvantaSettings> settings() const { return db_->current_settings(); }

  // Set before SetUp: the state gets the stand-in engine.
  bool with_engine_ = false;
  SharedEngine engine_;
  // Declared before db_, which is given its executor, so the pool is destroyed after the database.
  boost::asio::thread_pool blocking_{8};
  router_test::Runtime rt_;
  std::filesystem::path dir_;
  // Empty until the first start() has opened the database, so save() and settings() need that call
  // first.
  std::optional<Db> db_;
  SharedAppState app_;
  std::optional<router::RouteTable> routes_;
};

}  // namespace corvanta::search_test
