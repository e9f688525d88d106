/*
 * Runs the server under test as a child process and measures it from outside. The constructor lays
 * out the scratch folder, builds the child's environment, starts it and polls over HTTP until it
 * replies, so a constructed BenchServer is ready for requests. Memory, fault and CPU figures come
 * from the child's /proc entries, so they must be read before stop() ends the process.
 */
#include "bench_server.hpp"

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_seeder.hpp"
#include "support/seed_session.hpp"

namespace cv::bench {

namespace ts = cv::test_support;

namespace {

// True once a HEAD request gets an HTTP reply of whatever status: without CURLOPT_FAILONERROR curl
// returns CURLE_OK for a 404 as well. The "*" keeps proxy variables in the bench's environment
// from diverting the loopback request.
bool answers(const std::string& base) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (base + "/echo").c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing falls back as if it were unset.
  return v && *v ? v : fallback;
}

}  // namespace

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string server_program() {
  if (const char* p = std::getenv("CV_SERVER"); p && *p) return p;
#ifdef CV_SERVER_PATH
  return CV_SERVER_PATH;
#else
  return (self_dir() / ".." / "corvanta").string();
#endif
}

BenchServer::BenchServer(const std::string& program, const std::filesystem::path& scratch, std::int64_t mem_mb,
                         const ts::Environment& extra)
    : data_dir_(scratch / "data"), log_(scratch / "server.log") {
  std::filesystem::create_directories(data_dir_);
  const auto trackers = scratch / "trackers.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(trackers) << "# no trackers: loopback swarms only\n";
  const int port = ts::free_loopback_port();
  ts::Environment env = {
      {"ENGINE_DHT", "0"},
      {"CORVANTA_UPNP", "0"},
      {"DIRECT_TLS_COORDINATOR_URL", "off"},
      {"HOST", "127.0.0.1"},
      {"ENGINE_PEER_LISTEN", "127.0.0.1"},
      {"ENGINE_TRACKERS_FILE", trackers.string()},
      {"DATA_DIR", data_dir_.string()},
      {"CORVANTA_DATA_DIR", ""},
      {"DB_PATH", ""},
      {"PORT", std::to_string(port)},
      {"ENGINE_PEER_PORT", std::to_string(ts::free_loopback_port())},
      {"ENGINE_MEM_TOTAL_MB", std::to_string(mem_mb)},
      // Over TCP: with outgoing uTP on, libtorrent 2.0.8 dials uTP first.
      {"ENGINE_UTP", env_or("ENGINE_UTP", "0")},
      {"ENGINE_UTP_FALLBACK", env_or("ENGINE_UTP_FALLBACK", "0")},
      {"CORVANTA_BEACON_URL", ""},
      {"CORVANTA_PAIR_URL", ""},
      {"CORVANTA_INDEXER_URL", ""},
  };
  // Applied last, so a caller's value replaces a default of the same name, the port and data
  // directory included.
  for (const auto& [k, v] : extra) env[k] = v;
  child_ = std::make_unique<ts::ChildProcess>(std::vector<std::string>{program, "--headless"},
                                              ts::changed_environment(env), log_.string());
  base_ = "http://127.0.0.1:" + std::to_string(port);
  const auto started = std::chrono::steady_clock::now();
  while (!answers(base_)) {
    // Checked only after a failed attempt, which may itself take up to 1 s, so the throw can come
    // slightly after 60 s.
    if (ms_since(started) > 60000) throw std::runtime_error("the server did not answer in 60 s; see " + log_.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::int64_t BenchServer::peak_bytes() const { return ts::proc_status_bytes(child_->pid(), "VmHWM:"); }

BenchServer::Usage BenchServer::usage() const {
  std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  // The last parenthesis is the one searched for, because the command name may itself contain one.
  // Without it there is nothing to parse, and the figures stay zero.
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  // f[0] is field 3, so field n sits at f[n - 3]: 10 becomes f[7], 14 becomes f[11] and 15 becomes
  // f[12], which is why 13 entries are required.
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  // From the state (field 3): minflt is field 10, utime 14, stime 15.
  if (f.size() < 13) return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // User and system time are counted in clock ticks: 250 + 50 ticks at 100 per second give 3.0 s.
  return {std::stoll(f[7]), static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / tick};
}

int BenchServer::stop() {
  const auto ended = child_->stop(SIGINT, std::chrono::seconds(15));
  // An empty result means the time ran out. A death by signal 9 reads as 137, clear of ordinary
  // small exit codes.
  return !ended ? -1 : WIFEXITED(*ended) ? WEXITSTATUS(*ended) : 128 + WTERMSIG(*ended);
}

}  // namespace cv::bench
