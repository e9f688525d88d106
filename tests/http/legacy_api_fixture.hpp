/*
 * Gives each test its own state and sends requests straight into the route table. SetUp builds in
 * order of dependence: engine replies reset, folder, database, engine handle, app state, then
 * routes. A test calls post, which runs the dispatch to its end and returns the finished response
 * for the body and header helpers to read. TearDown releases the routes before the state and
 * removes the folder last.
 */
#pragma once
// The legacy routes over a real AppState: a temporary database and data
// folder, and the stand-in engine, whose canned replies the tests set.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "auth/access_rules.hpp"
#include "fake_engine/fake_engine.hpp"
#include "ffi/engine_handle.hpp"
#include "http/router_test_support.hpp"
#include "legacy_api/legacy_routes.hpp"

namespace corvanta::legacy_test {

namespace fe = corvanta::fake_engine;
using nlohmann::json;

inline const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kOther = "89abcdef0123456789abcdef0123456789abcdef";

// An engine status document; readers 1 keeps prewarm jobs from starting.
inline std::string engine_status(const std::string& hash, const std::string& extra = "") {
  // The extra text lands just before the closing brace, so it must begin with a comma, as in
  // ,"error":"x". Neither argument is escaped.
  return R"({"hash":")" + hash + R"(","name":"film","stat":3,"stat_string":"Torrent working",)"
         R"("torrent_size":700,"loaded_size":300,"active_readers":1,)"
         R"("file_stats":[{"id":1,"path":"film/film.mkv","length":700}])" + extra + "}";
}

// The stand-in engine's handle; none when it did not start.
inline boost::asio::awaitable<std::optional<SharedEngine>> start_fake_engine(
    boost::asio::any_io_executor blocking) {
  // An empty object is a config with no field set, the same text serialize_engine_config writes
  // for one.
  auto started = co_await start_engine(std::move(blocking), "{}");
  if (!started) co_return std::nullopt;
  co_return *started;
}

// Members are destroyed in reverse order of declaration, so the thread pool and the runtime,
// declared before app_ and routes_, outlive both.
class LegacyApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fe::reset();
    static int serial = 0;
    // Process id and counter keep folders apart between parallel processes and between tests of
    // one process: the first two of process 4711 end in 4711-0 and 4711-1.
    dir_ = std::filesystem::temp_directory_path() /
           ("cv-legacy-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    // A folder left by an earlier process with the same id would otherwise bring its old database
    // into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = open_db(dir_ / "corvanta.db", blocking_.get_executor());
    ASSERT_TRUE(db) << db.error();
    auto engine = rt_.run(start_fake_engine(blocking_.get_executor()));
    ASSERT_TRUE(engine);
    ServerConfig config;
    config.data_dir = dir_;
    config.mem_total_mb = 4096;
    auto made = new_app_state(AppStateInputs{.config = config,
                                             .db = *db,
                                             .engine = *engine,
                                             .viewer_secret = "secret",
                                             .link_signing_key = {},
                                             .certificates = nullptr,
                                             .listen_port = 8090,
                                             .lookup = lookup_,
                                             .runtime = rt_.executor(),
                                             .trusted_origins = trusted_origins_});
    ASSERT_TRUE(made) << made.error();
    app_ = *made;
    routes_.emplace(legacy_api::legacy_routes(app_, {[this] { ++flavour_clears_; }}));
  }
  void TearDown() override {
    // TearDown also runs after an ASSERT in SetUp has failed, and app_ may then still be null.
    if (app_) app_->ops->prewarm->cancel_all();
    routes_.reset();
    app_.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // `owner`: none leaves OwnerSurfaceVerified off the request.
  mux::Response post(const std::string& path, std::string body, std::optional<bool> owner = false,
                     std::string content_type = "application/json") {
    auto req = router_test::make_request("POST", path, "127.0.0.1", {{"content-type", content_type}});
    req.body = router_test::body_of(std::move(body));
    // The default false still inserts the extension, marked as not verified, which is a different
    // request from one without it.
    if (owner) req.ext.insert(auth::OwnerSurfaceVerified{*owner});
    return rt_.run(routes_->dispatch(std::move(req)));
  }
  // Exceptions are turned off, so a body that is not JSON gives a discarded value. error_of still
  // needs an object, because value throws on any other type.
  static json body_json(const mux::Response& r) { return json::parse(r.body.bytes, nullptr, false); }
  static std::string error_of(const mux::Response& r) { return body_json(r).value("error", "<none>"); }
  static std::string content_type(const mux::Response& r) {
    const std::string* ct = r.headers.get("content-type");
    return ct ? *ct : "";
  }
  const Db& db() const { return app_->db; }
  const std::filesystem::path& dir() const { return dir_; }

  // Name lookups of the outbound clients (set before SetUp); none: the system's.
  std::shared_ptr<const net_guard::NameLookup> lookup_;
  // The origins a .torrent URL may reach on private addresses (set before SetUp).
  TrustedOrigins trusted_origins_;
  boost::asio::thread_pool blocking_{4};
  router_test::Runtime rt_;
  std::filesystem::path dir_;
  SharedAppState app_;
  std::optional<router::RouteTable> routes_;
  int flavour_clears_ = 0;
};

}  // namespace corvanta::legacy_test
