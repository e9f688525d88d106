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
#include "search/handlers.hpp"

namespace corvanta::search_test {

using nlohmann::json;

class SearchWorld : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    routes_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds the state again with this configuration (the database stays).
  void start(ServerConfig config) {
    if (dir_.empty()) {
      static int serial = 0;
      dir_ = std::filesystem::temp_directory_path() /
             ("cv-search-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      auto db = open_db(dir_ / "corvanta.db", blocking_.get_executor());
      ASSERT_TRUE(db) << db.error();
      db_.emplace(*db);
    }
    config.data_dir = dir_;
    auto made = new_app_state(AppStateInputs{.config = config,
                                             .db = *db_,
                                             .engine = nullptr,
                                             .viewer_secret = "secret",
                                             .link_signing_key = {},
                                             .certificates = nullptr,
                                             .listen_port = 8090,
                                             .lookup = nullptr,
                                             .runtime = rt_.executor(),
                                             .trusted_origins = nullptr});
    ASSERT_TRUE(made) << made.error();
    app_ = *made;
    routes_.emplace(search::search_routes(app_));
  }

  void save(const json& patch) { ASSERT_TRUE(save_settings(*db_, patch).ok()); }

  mux::Response get(const std::string& target) {
    return rt_.run(routes_->dispatch(router_test::make_request("GET", target)));
  }
  // `owner`: none leaves OwnerSurfaceVerified off the request.
  mux::Response post(const std::string& body, std::optional<bool> owner = true,
                     std::string content_type = "application/json") {
    auto req = router_test::make_request("POST", "/api/sources", "127.0.0.1", {{"content-type", content_type}});
    req.body = router_test::body_of(body);
    if (owner) req.ext.insert(auth::OwnerSurfaceVerified{*owner});
    return rt_.run(routes_->dispatch(std::move(req)));
  }
  static json body_json(const mux::Response& r) { return json::parse(r.body.bytes, nullptr, false); }
  static std::string error_of(const mux::Response& r) { return body_json(r).value("error", "<none>"); }
  static std::string content_type(const mux::Response& r) {
    const std::string* ct = r.headers.get("content-type");
    return ct ? *ct : "";
  }
  std::shared_ptr<const CorvantaSettings> settings() const { return db_->current_settings(); }

  boost::asio::thread_pool blocking_{8};
  router_test::Runtime rt_;
  std::filesystem::path dir_;
  std::optional<Db> db_;
  SharedAppState app_;
  std::optional<router::RouteTable> routes_;
};

}  // namespace corvanta::search_test
