#pragma once
// The server and the seeder as child processes on loopback, for end-to-end
// tests: the environment of scripts/loopback-env.sh with a scratch run
// directory, the server's console banner read for its port, SIGINT to stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace cv::test_support {

// A scratch run directory (removed at the end) with a comments-only trackers
// file and a data directory, and the environment that keeps a server inside
// loopback: no DHT, UPnP, direct-TLS coordinator, beacon, pairing or
// indexer; HTTP and peers on 127.0.0.1 with fixed free ports.
class LoopbackRun {
 public:
  LoopbackRun();
  ~LoopbackRun();
  LoopbackRun(const LoopbackRun&) = delete;
  LoopbackRun& operator=(const LoopbackRun&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  int http_port() const { return http_port_; }
  int peer_port() const { return peer_port_; }
  // This process's environment with the loopback variables set and no owner
  // credentials; change it before starting a server to run it otherwise.
  Environment env;

 private:
  std::filesystem::path dir_;
  std::filesystem::path data_dir_;
  int http_port_ = 0;
  int peer_port_ = 0;
};

struct Banner {
  int port = 0;
  bool tls = false;
  std::string data_dir;
  std::string url;
};

// Reads "[corvanta vX] port=:<port> tls=<bool> data=<dir>[ url=<url>]".
std::optional<Banner> parse_banner(const std::string& line);

class ServerProcess {
 public:
  // Starts `binary --headless` in `run`'s environment and waits up to
  // `limit` for the banner. started() tells whether it came.
  ServerProcess(const std::string& binary, const LoopbackRun& run,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000),
                std::vector<std::string> extra_args = {});
  // A server still running gets SIGINT and some time before it is killed.
  ~ServerProcess();

  bool started() const { return banner_.has_value(); }
  const Banner& banner() const { return *banner_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // SIGINT, then the raw wait status once it ends within `limit`.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::milliseconds(15000));
  ChildProcess& process() { return *child_; }
  // stderr and stdout of the server, for failure messages.
  std::string output() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  std::optional<Banner> banner_;
};

struct SeededFile {
  std::string path;  // inside the torrent
  std::int64_t size = 0;
};

struct SeededTorrent {
  std::string path;  // as given on the command line
  std::string name;
  std::string info_hash;
  std::string magnet;
  std::int64_t size = 0;
  std::string torrent_file;
  std::vector<SeededFile> files;
};

// The cv_seeder program seeding `paths`; it ends with this object (its stdin
// closes).
class SeederProcess {
 public:
  SeederProcess(const std::string& binary, const std::vector<std::string>& paths,
                std::vector<std::string> options = {},
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  ~SeederProcess();

  bool started() const { return started_; }
  int port() const { return port_; }
  const std::vector<SeededTorrent>& torrents() const { return torrents_; }
  std::string output() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  bool started_ = false;
  int port_ = 0;
  std::vector<SeededTorrent> torrents_;
};

}  // namespace cv::test_support
