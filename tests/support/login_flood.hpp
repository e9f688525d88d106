#pragma once
// Wrong owner passwords from thirty loopback addresses at once, as a guesser
// sends them: each address keeps nine or ten guesses going (below its own
// lockout) and sends a refused one again after its Retry-After, so it holds
// as many checks under way as it may. Stop the server before the flood ends:
// guesses still waiting in it end with it.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace cv::test_support {

inline const std::string kOwnerBasicAuth = "Authorization: Basic YWRtaW46b3duZXItcGFzcw==";  // admin:owner-pass

// GET /api/status with `auth` ("Authorization: ..."), from the loopback
// address `from` (empty: the system's choice).
HttpResponse status_with_auth(const std::string& base, const std::string& auth, bool http2,
                              const std::string& from = "");

class LoginFlood {
 public:
  static constexpr int kAddresses = 30;
  LoginFlood(const std::string& base, bool http2);
  ~LoginFlood();
  LoginFlood(const LoginFlood&) = delete;
  LoginFlood& operator=(const LoginFlood&) = delete;
  // Every address has had a guess checked (401) and one refused (429).
  bool in_full_swing() const;
  // Answers of one status so far, all addresses.
  long of_status(long status) const;
  // "401: n; 429: m; " for messages.
  std::string summary() const;

 private:
  void guess(int address, const std::string& base, bool http2);
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::map<int, std::map<long, long>> by_address_;
  std::map<long, long> by_status_;
  std::vector<std::thread> threads_;
};

}  // namespace cv::test_support
