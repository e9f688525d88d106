/*
 * Runs the stream routes in-process against the fake engine, so a test can send a request and read
 * the answer's body to its end. SetUp builds the pieces in dependency order: database, engine, app
 * state, then the route table over that state. A test gets a response from call() and passes it to
 * drain(), which pulls chunks until an empty one or an error. TearDown lifts the engine's holds
 * before it waits for the counters to reach zero.
 */
#pragma once
// A handler state over the stand-in engine for the stream route tests, and
// helpers to call the stream routes and drain their bodies.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "fake_engine/fake_engine.hpp"
#include "ffi/engine_handle.hpp"
#include "bridge/async_harness.hpp"
#include "http/router_test_support.hpp"
#include "http_stream/stream_routes.hpp"

namespace corvanta::stream_test {

namespace fe = corvanta::fake_engine;

inline const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// The engine's status document of kHash with the given files.
inline std::string status_json(const std::string& files_json = "",
                               const std::string& hash = kHash) {
  // files_json is pasted in as raw JSON: "[]" adds ,"file_stats":[] while an empty string leaves
  // the member out.
  std::string files = files_json.empty() ? "" : ",\"file_stats\":" + files_json;
  return R"({"hash":")" + hash + R"(","name":"film","title":"Film","active_readers":1)" + files + "}";
}

// The file bytes the stand-in serves: byte i is i % 251.
inline std::string file_bytes(std::uint64_t from, std::uint64_t count) {
  // from is an offset into the file, so a range can be checked alone: from 250 with count 3 gives
  // 250, 0, 1.
  std::string out(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

struct Drained {
  std::string bytes;
  std::vector<std::size_t> chunks;
  bool failed = false;
  std::string error;
};

class StreamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fe::reset();
    db_ = std::make_unique<router_test::TempDb>(pool_.get_executor());
    auto engine = rt_.run(start_engine(pool_.get_executor(), "{}"));
    ASSERT_TRUE(engine);
    AppStateInputs inputs{ServerConfig{}, db_->db(), *engine, "secret", {}, nullptr, 8090,
                          nullptr, rt_.executor(), {}};
    auto state = new_app_state(std::move(inputs));
    ASSERT_TRUE(state) << state.error();
    app_ = *state;
    routes_ = std::make_unique<router::RouteTable>(http_stream::stream_routes(app_));
  }
  void TearDown() override {
    // A read or open that is still held would stay counted as inside, so the wait at the end needs
    // both holds lifted first.
    fe::hold(fe::Hold::reads, false);
    fe::hold(fe::Hold::opens, false);
    if (app_) app_->ops->prewarm->cancel_all();
    routes_.reset();
    app_.reset();
    fe::wait_for([](const fe::Counters& c) { return c.opens_inside == 0 && c.reads_inside == 0; });
  }

  mux::Response call(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return rt_.run(routes_->dispatch(router_test::make_request(std::move(method), std::move(target),
                                                               "127.0.0.1", std::move(headers))));
  }

  Drained drain(mux::Response& resp, mux::CancelSignal& gone) {
    Drained d;
    if (!resp.body.producer) {
      d.bytes = resp.body.bytes;
      return d;
    }
    // The bound stops a producer that never sends its empty last chunk; the result then has 10000
    // chunks and failed is false.
    for (int guard = 0; guard < 10000; ++guard) {
      auto chunk = rt_.run(resp.body.producer->next(gone));
      if (!chunk) {
        d.failed = true;
        d.error = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      d.chunks.push_back(chunk->size());
      d.bytes += *chunk;
    }
    return d;
  }
  Drained drain(mux::Response& resp) {
    mux::CancelSignal gone;
    return drain(resp, gone);
  }

  static std::string header(const mux::Response& r, std::string_view name) {
    const std::string* v = r.headers.get(name);
    return v ? *v : std::string("<none>");
  }

  // Members are destroyed in reverse order, so the database goes before the pool whose executor it
  // was given.
  boost::asio::thread_pool pool_{8};
  corvanta::testing::Runtime rt_{2};
  std::unique_ptr<router_test::TempDb> db_;
  SharedAppState app_;
  std::unique_ptr<router::RouteTable> routes_;
};

}  // namespace corvanta::stream_test
