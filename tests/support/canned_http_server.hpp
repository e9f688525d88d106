#pragma once
// A loopback HTTP/1.1 server for tests: canned answers per path (404 for any
// other), or answers a function makes of each request target (the path with
// its query), one request per connection. It counts the requests and remembers
// the User-Agent of the last one. An answer without a status line is never
// sent: its connection stays open, unanswered, while the server lives.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv::test_support {

class CannedHttpServer {
 public:
  struct Answer {
    std::string status_line;  // e.g. "200 OK"; empty: hold the connection
    std::string headers;      // extra lines, each ending in \r\n
    std::string body;
  };
  using tcp = boost::asio::ip::tcp;

  explicit CannedHttpServer(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // `answer_of` runs on the serving thread, one request at a time.
  explicit CannedHttpServer(std::function<Answer(const std::string& target)> answer_of)
      : answer_of_(std::move(answer_of)),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string user_agent() {
    std::lock_guard lock(mu_);
    return user_agent_;
  }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) continue;
      boost::asio::streambuf buf;
      boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      ++requests_;
      const std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      const auto sp = head.find(' ');
      const auto path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lock(mu_);
        const auto ua = head.find("User-Agent: ");
        if (ua != std::string::npos) user_agent_ = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
      }
      const auto it = answers_.find(path);
      const Answer a = answer_of_                ? answer_of_(path)
                       : it != answers_.end() ? it->second
                                              : Answer{"404 Not Found", "", ""};
      if (a.status_line.empty()) {
        held_.push_back(std::move(s));
        continue;
      }
      const std::string out = "HTTP/1.1 " + a.status_line + "\r\n" + a.headers + "Content-Length: " +
                              std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
      boost::asio::write(s, boost::asio::buffer(out), ec);
    }
  }

  std::map<std::string, Answer> answers_;
  std::function<Answer(const std::string&)> answer_of_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::string user_agent_;
  std::vector<tcp::socket> held_;  // only the serving thread touches them
};

}  // namespace cv::test_support
