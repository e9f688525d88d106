/*
 * Runs a server and a seeder as child processes and learns from one line of their standard output
 * that they are up. LoopbackRun builds the scratch directory and the environment that
 * ServerProcess hands to its child, so it has to outlive the server, whose data lies there. When
 * the expected line does not come, neither process class throws for it: started() stays false and
 * output() gives what the child printed.
 */
#include "support/server_process.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/seed_session.hpp"

namespace cv::test_support {

LoopbackRun::LoopbackRun() : env(current_environment()) {
  dir_ = fresh_temp_dir("e2e-run");
  data_dir_ = dir_ / "data";
  std::filesystem::create_directories(data_dir_);
  const auto trackers = dir_ / "trackers.txt";
  std::ofstream(trackers) << "# no trackers: loopback swarms only\n";
  http_port_ = free_loopback_port();
  // Separate calls may hand out the same port, and HTTP and peers need one each.
  do {
    peer_port_ = free_loopback_port();
  } while (peer_port_ == http_port_);

  // As scripts/loopback-env.sh sets them.
  env["ENGINE_DHT"] = "0";
  env["CORVANTA_UPNP"] = "0";
  env["DIRECT_TLS_COORDINATOR_URL"] = "off";
  env["HOST"] = "127.0.0.1";
  env["ENGINE_PEER_LISTEN"] = "127.0.0.1";
  env["CORVANTA_BEACON_URL"] = "";
  env["CORVANTA_PAIR_URL"] = "";
  env["CORVANTA_INDEXER_URL"] = "";
  env["ENGINE_TRACKERS_FILE"] = trackers.string();
  env["DATA_DIR"] = data_dir_.string();
  env["CORVANTA_RUN_DIR"] = dir_.string();
  env["PORT"] = std::to_string(http_port_);
  env["ENGINE_PEER_PORT"] = std::to_string(peer_port_);
  // The owner surface open to loopback requests: no credentials.
  env.erase("CORVANTA_USER");
  env.erase("CORVANTA_PASS");
}

LoopbackRun::~LoopbackRun() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which in a destructor would end the
  // program.
  std::filesystem::remove_all(dir_, ec);
}

std::optional<Banner> parse_banner(const std::string& line) {
  if (line.rfind("[corvanta ", 0) != 0) return std::nullopt;
  const auto port_at = line.find("] port=:");
  if (port_at == std::string::npos) return std::nullopt;
  const auto tls_at = line.find(" tls=", port_at);
  // A missing tls field is passed on as npos, so the single check below covers both fields.
  const auto data_at = tls_at == std::string::npos ? tls_at : line.find(" data=", tls_at);
  if (data_at == std::string::npos) return std::nullopt;
  // The URL is left out when the server has none to show.
  auto url_at = line.rfind(" url=");
  // With no URL the data directory runs to the end of the line. rfind takes the last match, so a
  // directory containing " url=" stays whole when a URL follows it.
  if (url_at == std::string::npos || url_at < data_at) url_at = line.size();
  Banner b;
  try {
    std::size_t used = 0;
    const auto port_text = line.substr(port_at + 8, tls_at - port_at - 8);
    b.port = std::stoi(port_text, &used);
    // stoi stops at the first character that is no digit: for "8080x" it returns 8080 with used at
    // 4 of 5, and the line is refused.
    if (used != port_text.size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto tls = line.substr(tls_at + 5, data_at - tls_at - 5);
  if (tls != "true" && tls != "false") return std::nullopt;
  b.tls = tls == "true";
  b.data_dir = line.substr(data_at + 6, url_at - data_at - 6);
  if (url_at < line.size()) b.url = line.substr(url_at + 5);
  if (b.port <= 0 || b.port > 65535) return std::nullopt;
  return b;
}

ServerProcess::ServerProcess(const std::string& binary, const LoopbackRun& run,
                             std::chrono::milliseconds limit, std::vector<std::string> extra_args) {
  std::vector<std::string> argv{binary, "--headless"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  child_ = std::make_unique<ChildProcess>(argv, run.env);
  // The predicate only answers yes or no, so the line found is parsed again for its values. If
  // none comes within the limit, banner_ stays empty.
  if (auto line = child_->wait_for_line([](const std::string& l) { return parse_banner(l).has_value(); },
                                        limit))
    banner_ = parse_banner(*line);
}

ServerProcess::~ServerProcess() {
  if (child_->running()) stop();
}

std::string ServerProcess::base_url() const {
  return "http://127.0.0.1:" + std::to_string(banner_ ? banner_->port : 0);
}

std::optional<int> ServerProcess::stop(std::chrono::milliseconds limit) {
  child_->send_signal(SIGINT);
  return child_->wait_exit(limit);
}

std::string ServerProcess::output() const {
  std::string out = "--- server stdout\n";
  for (const auto& l : child_->stdout_lines()) out += l + "\n";
  return out + "--- server stderr\n" + child_->stderr_text();
}

SeederProcess::SeederProcess(const std::string& binary, const std::vector<std::string>& paths,
                             std::vector<std::string> options, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), paths.begin(), paths.end());
  child_ = std::make_unique<ChildProcess>(argv, current_environment());
  const auto line =
      child_->wait_for_line([](const std::string& l) { return !l.empty() && l.front() == '{'; }, limit);
  if (!line) return;
  // With exceptions turned off, bad JSON gives a discarded value, which the next line tests.
  const auto doc = nlohmann::json::parse(*line, nullptr, false);
  if (doc.is_discarded() || !doc.contains("port") || !doc.contains("torrents")) return;
  port_ = doc["port"].get<int>();
  for (const auto& t : doc["torrents"]) {
    SeededTorrent s;
    s.path = t.value("path", "");
    s.name = t.value("name", "");
    s.info_hash = t.value("info_hash", "");
    s.magnet = t.value("magnet", "");
    // The 64-bit default makes value() return 64 bits; a plain 0 would narrow the size to int.
    s.size = t.value("size", std::int64_t{0});
    s.torrent_file = t.value("torrent_file", "");
    for (const auto& f : t["files"]) s.files.push_back({f.value("path", ""), f.value("size", std::int64_t{0})});
    torrents_.push_back(std::move(s));
  }
  // Set last, so each early return above leaves started() false.
  started_ = true;
}

SeederProcess::~SeederProcess() {
  // Closing stdin is what ends the seeder, so it comes before the wait, which would otherwise use
  // up its 10 s.
  child_->close_stdin();
  child_->wait_exit(std::chrono::seconds(10));
}

std::string SeederProcess::output() const {
  std::string out = "--- seeder stdout\n";
  for (const auto& l : child_->stdout_lines()) out += l + "\n";
  return out + "--- seeder stderr\n" + child_->stderr_text();
}

}  // namespace cv::test_support
