#pragma once
// An indexer stand-in on 127.0.0.1: one thread per connection, one request
// per connection, answers chosen by a function of the request target. An
// answer may be held until the client closes or the fixture ends (a source
// that never answers), or sent without a length and closed at the end (an
// unbounded answer).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::search_test {

struct FixtureReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string location;        // a redirect's Location
  bool hold = false;           // never answer while the client waits and the fixture lives
  bool no_length = false;      // no Content-Length: the body ends with the connection
};

class IndexerFixture {
 public:
  using tcp = boost::asio::ip::tcp;
  using Answer = std::function<FixtureReply(const std::string& target)>;

  explicit IndexerFixture(Answer answer)
      : answer_(std::move(answer)), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~IndexerFixture() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    accept_thread_.join();
    for (auto& t : workers_) t.join();
  }
  IndexerFixture(const IndexerFixture&) = delete;
  IndexerFixture& operator=(const IndexerFixture&) = delete;

  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  // Held connections the client has not closed yet.
  int held_open() const { return held_open_.load(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (ec) continue;
      workers_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& s) {
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    boost::asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    const auto sp = head.find(' ');
    const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    ++requests_;
    const FixtureReply reply = answer_(target);
    if (reply.hold) {
      ++held_open_;
      hold_until_closed(s);
      --held_open_;
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fixture\r\nContent-Type: " + reply.content_type +
                      "\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    if (!reply.no_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(out), ec);
    if (!ec) boost::asio::write(s, boost::asio::buffer(reply.body), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  void hold_until_closed(tcp::socket& s) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char byte;
      boost::system::error_code ec;
      s.read_some(boost::asio::buffer(&byte, 1), ec);
      if (ec) return;  // the client closed it
    }
  }

  Answer answer_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> held_open_{0};
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::string> targets_;
  std::thread accept_thread_;
  std::list<std::thread> workers_;
};

}  // namespace corvanta::search_test
