#pragma once
// A loopback HTTP tracker for tests: it answers every announce with an
// interval of 30 minutes and the compact peers it was given, and counts the
// announces per info-hash and event ("started", "stopped", "completed", or
// "" for a regular one).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/canned_http_server.hpp"

namespace cv::test_support {

class CountingTracker {
 public:
  CountingTracker() : server_([this](const std::string& target) { return announce(target); }) {}

  std::string announce_url() const { return server_.url("/announce"); }
  // A peer named in every answer from now on (an IPv4 loopback endpoint).
  void list_peer(const std::string& ipv4, std::uint16_t port) {
    const auto a = boost::asio::ip::make_address_v4(ipv4).to_bytes();
    std::lock_guard lock(mu_);
    peers_.append(reinterpret_cast<const char*>(a.data()), a.size());
    peers_.push_back(static_cast<char>(port >> 8));
    peers_.push_back(static_cast<char>(port & 0xff));
  }
  // Announces of the torrent (40 lower-case hex digits of its v1 hash) with
  // this event.
  int count(const std::string& hash_hex, const std::string& event) {
    std::lock_guard lock(mu_);
    const auto it = counts_.find({hash_hex, event});
    return it == counts_.end() ? 0 : it->second;
  }
  // The events of the torrent's announces in order.
  std::vector<std::string> events(const std::string& hash_hex) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [hash, event] : log_)
      if (hash == hash_hex) out.push_back(event);
    return out;
  }

 private:
  CannedHttpServer::Answer announce(const std::string& target) {
    std::lock_guard lock(mu_);
    const auto hash = hex(query_value(target, "info_hash"));
    const auto event = query_value(target, "event");
    ++counts_[{hash, event}];
    log_.emplace_back(hash, event);
    return {"200 OK", "Content-Type: text/plain\r\n",
            "d8:intervali1800e5:peers" + std::to_string(peers_.size()) + ":" + peers_ + "e"};
  }
  // The value of `name` in a query string, percent-decoded.
  static std::string query_value(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    for (std::size_t at = q + 1; at < target.size();) {
      const auto end = std::min(target.find('&', at), target.size());
      const auto eq = target.find('=', at);
      if (eq < end && target.compare(at, eq - at, name) == 0) {
        std::string out;
        for (std::size_t i = eq + 1; i < end; ++i) {
          if (target[i] == '%' && i + 2 < end) {
            out.push_back(static_cast<char>(std::strtol(target.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
          } else {
            out.push_back(target[i]);
          }
        }
        return out;
      }
      at = end + 1;
    }
    return "";
  }
  static std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }

  std::mutex mu_;
  std::string peers_;
  std::map<std::pair<std::string, std::string>, int> counts_;
  std::vector<std::pair<std::string, std::string>> log_;
  CannedHttpServer server_;  // last: its thread ends before the counts go
};

}  // namespace cv::test_support
