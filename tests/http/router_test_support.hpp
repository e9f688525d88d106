/*
 * Lets tests drive handlers in-process, without a socket. A test builds a request with
 * make_request, may swap in a body from body_of, and gives the resulting awaitable to Runtime,
 * which runs it on its pool while the test thread blocks on a future. Where a test must act while
 * an operation is still pending, start hands back that future instead of waiting on it.
 */
#pragma once
// Shared pieces of the router tests: a runtime to run coroutines on, a
// temporary database, requests with a simulated peer, and a body source.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "mux/http_message.hpp"

namespace corvanta::router_test {

class Runtime {
 public:
  Runtime() = default;
  // Joining waits for outstanding work, so an operation that never finishes would hang the test
  // here.
  ~Runtime() { pool_.join(); }
  boost::asio::any_io_executor executor() { return pool_.get_executor(); }
  // Blocks the calling thread until the operation ends; an exception thrown inside it is rethrown
  // here by get().
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(pool_, std::move(op), boost::asio::use_future).get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(pool_, std::move(op), boost::asio::use_future);
  }
  mux::Response call(const mux::Handler& h, mux::Request req) { return run(h(std::move(req))); }

 private:
  boost::asio::thread_pool pool_{2};
};

class TempDb {
 public:
  explicit TempDb(boost::asio::any_io_executor ex) {
    static std::atomic<int> serial{0};
    // The process id separates parallel test processes and the serial separates databases within
    // one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("cv_router_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    auto db = open_db(dir_ / "corvanta.db", ex);
    if (!db) throw std::runtime_error(db.error());
    db_.emplace(std::move(*db));
  }
  ~TempDb() {
    // The database is let go before its directory is removed. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const Db& db() const { return *db_; }

 private:
  std::filesystem::path dir_;
  std::optional<Db> db_;
};

// A body that arrives in the given chunks, with no declared length.
class ChunkBody final : public mux::BodySource {
 public:
  explicit ChunkBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<Result<std::string, mux::BodyError>> next() override {
    // An empty string marks the end of the body, so the chunks themselves should not be empty.
    if (at_ >= chunks_.size()) co_return std::string();
    co_return chunks_[at_++];
  }
  std::optional<std::uint64_t> size_hint() const override { return std::nullopt; }

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
};

// Cuts the text into slices: 150000 bytes become 65536, 65536 and 18928. Empty text yields no
// chunk, so the first read is already the end. The chunk size must be above zero or the loop would
// not advance.
inline mux::RequestBody body_of(std::string text, std::size_t chunk = 64 * 1024) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < text.size(); i += chunk) chunks.push_back(text.substr(i, chunk));
  return mux::RequestBody(std::make_shared<ChunkBody>(std::move(chunks)));
}

// A request from `peer` (empty: no peer address) to the local 192.168.1.5:8090.
inline mux::Request make_request(std::string method, std::string target, std::string peer = "127.0.0.1",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  mux::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  bool has_host = false;
  for (auto& [n, v] : headers) {
    has_host |= mux::iequals(n, "host");
    r.headers.add(n, v);
  }
  // A default Host is added only if the caller gave none in any letter case; the authority is then
  // copied from whichever is present.
  if (!has_host) r.headers.add("host", "192.168.1.5:8090");
  if (const auto* h = r.headers.get("host")) r.authority = *h;
  namespace ip = boost::asio::ip;
  if (!peer.empty()) r.ext.insert(mux::PeerAddr{ip::tcp::endpoint(ip::make_address(peer), 50000)});
  r.ext.insert(mux::LocalAddr{ip::tcp::endpoint(ip::make_address("192.168.1.5"), 8090)});
  return r;
}

}  // namespace corvanta::router_test
