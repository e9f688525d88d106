// The owner's first login after a start, beside a flood of wrong guesses,
// through `corvanta --headless` on loopback: thirty client addresses each
// keep nine or ten wrong passwords going (a refused one sent again after
// its Retry-After), so every address holds as many checks under way as it
// may; then the owner's correct login, its stored password checked for real
// (a fresh start each round, so no verified password is remembered). Beside
// it in the same run, the same first login with no flood. Prints a table
// per protocol (HTTP/1.1, HTTP/2): the login's time alone and beside the
// flood (median and slowest of the rounds), the ratio, the guesses answered
// while it was under way, and the target (2 s).
//
// Usage: login_bench [rounds] [--server PATH] (defaults 3, the corvanta
//        program of this build)
// Loopback only: the server gets the loopback environment.
#include <utility>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "support/http_client.hpp"
#include "support/login_flood.hpp"
#include "support/seed_session.hpp"

namespace {

namespace cb = cv::bench;
namespace ts = cv::test_support;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr double kTargetMs = 2000;

struct Login {
  double ms = 0;
  long checked_meanwhile = 0;
};

Login owner_login(const std::string& base, bool http2, const ts::LoginFlood* flood) {
  const long before = flood ? flood->of_status(401) : 0;
  const auto began = clock_type::now();
  const auto r = ts::status_with_auth(base, ts::kOwnerBasicAuth, http2);
  Login login{cb::ms_since(began), flood ? flood->of_status(401) - before : 0};
  if (r.status != 200) throw std::runtime_error("the owner's login answered " + std::to_string(r.status));
  return login;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string server = cb::server_program();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) server = argv[++i];
    else rounds = std::max(1, std::atoi(a.c_str()));
  }
  const auto scratch = fs::temp_directory_path() / ("cv-login-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  int rc = 0;
  try {
    {
      // The stored password: after a start it is known only by its verifier.
      cb::BenchServer first(server, scratch, 64);
      const auto set = ts::http_post_json(first.base() + "/api/config",
                                          R"({"authPassword":"owner-pass","authPasswordOverridden":true})");
      if (set.status != 200) throw std::runtime_error("setting the password answered " + std::to_string(set.status));
      first.stop();
    }
    std::printf("owner's first login after a start, %d rounds, %d addresses guessing\n\n", rounds,
                ts::LoginFlood::kAddresses);
    std::printf("%-9s %9s %12s %12s %7s %11s %9s\n", "protocol", "alone ms", "beside (med)", "beside (max)",
                "ratio", "checked max", "target");
    for (const bool http2 : {false, true}) {
      std::vector<double> alone, beside;
      long checked_max = 0;
      for (int round = 0; round < rounds; ++round) {
        {
          cb::BenchServer child(server, scratch, 64);
          alone.push_back(owner_login(child.base(), http2, nullptr).ms);
          child.stop();
        }
        std::optional<ts::LoginFlood> flood;
        cb::BenchServer child(server, scratch, 64);
        flood.emplace(child.base(), http2);
        if (!ts::wait_until([&] { return flood->in_full_swing(); }, std::chrono::seconds(60)))
          throw std::runtime_error("the flood never reached every address");
        const Login login = owner_login(child.base(), http2, &*flood);
        beside.push_back(login.ms);
        checked_max = std::max(checked_max, login.checked_meanwhile);
        child.stop();  // ends the guesses still waiting, then the flood ends
      }
      const double slowest = *std::max_element(beside.begin(), beside.end());
      std::printf("%-9s %9.0f %12.0f %12.0f %7.2f %11ld %7.0fms%s\n", http2 ? "HTTP/2" : "HTTP/1.1", median(alone),
                  median(beside), slowest, median(beside) / median(alone), checked_max, kTargetMs,
                  slowest <= kTargetMs ? "" : "  MISSED");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "login_bench: %s (server log in %s)\n", e.what(), scratch.c_str());
    rc = 1;
  }
  if (rc == 0) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  return rc;
}
