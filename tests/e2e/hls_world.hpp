#pragma once
// The HLS suites' world: a seeder of three files, a server of the case's
// own, and what they read of it: its ffmpeg children, requests from other
// loopback addresses, a player's retries, planned segments and decode times.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/e2e_world.hpp"
#include "fmp4/boxes.hpp"
#include "fmp4/fragment.hpp"
#include "hls/budget.hpp"
#include "hls/session.hpp"
#include "hls/worker.hpp"
#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace media = corvanta::media;


// The processes named `comm` (ffmpeg, ffprobe) whose parent is `parent`.
inline std::set<pid_t> children_named(pid_t parent, const std::string& name) {
  std::set<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat;
    try {
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while it was read
    }
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm == name && state != 'Z') found.insert(pid);
  }
  ::closedir(dir);
  return found;
}

inline std::set<pid_t> ffmpeg_children(pid_t parent) { return children_named(parent, "ffmpeg"); }

// The owner's Basic credentials of a server started with_password.
inline constexpr const char* kOwnerAuthorization = "Authorization: Basic YWRtaW46b3duZXItcGFzcw==";  // admin:owner-pass
inline ts::Environment with_password(ts::Environment env = {}) {
  env["CORVANTA_USER"] = "admin";
  env["CORVANTA_PASS"] = "owner-pass";
  return env;
}

// The most children of `parent` named `name` seen at once while it lives,
// and how many it has seen in all.
class ChildCountWatch {
 public:
  explicit ChildCountWatch(pid_t parent, std::string name = "ffmpeg")
      : sampler_([this, parent, name = std::move(name)] {
          std::set<pid_t> seen;
          while (watching_) {
            const auto now = children_named(parent, name);
            if (now.size() > most_) most_ = now.size();
            seen.insert(now.begin(), now.end());
            seen_ = seen.size();
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~ChildCountWatch() { stop(); }
  std::size_t most() {
    stop();
    return most_;
  }
  std::size_t seen() const { return seen_; }

 private:
  void stop() {
    watching_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  std::atomic<bool> watching_{true};
  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> seen_{0};
  std::thread sampler_;
};

// The arguments a process was started with.
inline std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// A process that is gone, or left only as a zombie nobody reaped.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos;
}

template <class Pred>
inline bool wait_until(Pred pred, std::chrono::milliseconds limit = 30000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A GET from another loopback address, so the server sees another client.
inline ts::HttpResponse get_from(const std::string& url, const std::string& from,
                                 const std::vector<std::string>& headers = {}) {
  ts::HttpRequest request;
  request.url = url;
  request.from_address = from;
  request.headers = headers;
  return ts::http_request(request);
}

// get_from as a player asks (ts::request_as_player).
inline ts::HttpResponse get_as_player(const std::string& url, const std::string& from,
                                      std::chrono::milliseconds limit = 60000ms,
                                      const std::vector<std::string>& headers = {}) {
  ts::HttpRequest request;
  request.url = url;
  request.from_address = from;
  request.headers = headers;
  return ts::request_as_player(request, limit);
}

// A connection that has sent a GET of `target` and reads nothing; -1 when
// it could not be made. `from`: the loopback address it comes from (empty:
// the system's choice).
inline int open_request(const std::string& base_url, const std::string& target, const std::string& from = {}) {
  const auto colon = base_url.rfind(':');
  const int port = std::atoi(base_url.c_str() + colon + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (!from.empty() && (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
                        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What has come so far on a connection of open_request, read without waiting.
inline std::string answered_so_far(int fd, std::string& got) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends a GET of `target` and closes the connection without reading.
inline bool send_and_drop(const std::string& base_url, const std::string& target) {
  const int fd = open_request(base_url, target);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

struct PlannedSegment {
  double start = 0;
  double duration = 0;
};

// The segments a media playlist lists, with their start times.
inline std::vector<PlannedSegment> planned_segments(const std::string& playlist) {
  std::vector<PlannedSegment> out;
  std::istringstream lines(playlist);
  double at = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#EXTINF:", 0) != 0) continue;
    const double d = std::stod(line.substr(8));
    out.push_back({at, d});
    at += d;
  }
  return out;
}

// The decode time, in seconds, of the first real fragment of a segment.
inline std::optional<double> first_decode_time(const std::string& init, const std::string& segment) {
  std::optional<media::InitInfo> info;
  for (const auto& box : media::walk_boxes(init))
    if (box.type == media::fourcc("moov"))
      info = media::parse_init_segment(std::string_view(init).substr(box.content_start - 8, box.end - box.content_start + 8));
  if (!info) return std::nullopt;
  for (const auto& box : media::walk_boxes(segment)) {
    if (box.type != media::fourcc("moof")) continue;
    const auto moof = std::string_view(segment).substr(box.content_start - 8, box.end - box.content_start + 8);
    auto timing = media::parse_fragment_timing(moof, info->track_id);
    if (timing && timing->duration > 0) return static_cast<double>(timing->base_decode_time) / info->timescale;
  }
  return std::nullopt;
}

// The MD5 of every decoded picture of an input, from its start to its end.
inline std::vector<std::string> picture_digests(const std::string& input) {
  const auto r = ts::run_to_end({ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-i", input, "-map",
                                 "0:v", "-f", "framemd5", "-"},
                                ts::current_environment(), 180000ms);
  EXPECT_TRUE(r.exited_zero()) << input << ": " << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() != '#') out.push_back(line.substr(line.rfind(',') + 1));
  return out;
}

class HlsE2e : public ::testing::Test {
 protected:
  // Long enough that a worker started past the first window still blocks on
  // its own window and stays alive.
  static constexpr double kLongSeconds = 150;

  void SetUp() override {
    media_ = ts::fresh_temp_dir("e2e-hls");
    ASSERT_TRUE(ts::make_clip(media_ / "long.mp4", {kLongSeconds}).exited_zero());
    ASSERT_TRUE(ts::make_clip(media_ / "clip.mkv", {60}).exited_zero());
    auto hevc = ts::run_to_end({ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi",
                                "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx265", "-preset",
                                "ultrafast", "-x265-params", "log-level=error", (media_ / "hevc.mkv").string()},
                               ts::current_environment());
    ASSERT_TRUE(hevc.exited_zero()) << hevc.err;
    seeder_ = std::make_unique<ts::SeederProcess>(
        seeder_binary(),
        std::vector<std::string>{(media_ / "long.mp4").string(), (media_ / "clip.mkv").string(),
                                 (media_ / "hevc.mkv").string()});
    ASSERT_TRUE(seeder_->started()) << seeder_->output();
    ASSERT_EQ(seeder_->torrents().size(), 3u);
  }
  void TearDown() override {
    server_.reset();
    run_.reset();
    seeder_.reset();
    std::error_code ec;
    fs::remove_all(media_, ec);
  }

  void start_server(const ts::Environment& extra = {}) {
    run_ = std::make_unique<ts::LoopbackRun>();
    for (const auto& [k, v] : extra) run_->env[k] = v;
    server_ = std::make_unique<ts::ServerProcess>(server_binary(), *run_);
    ASSERT_TRUE(server_->started()) << server_->output();
    for (const auto& t : seeder_->torrents()) {
      ts::HttpRequest add;
      add.url = server_->base_url() + "/torrents";
      add.method = "POST";
      add.body = nlohmann::json({{"action", "add"}, {"link", t.magnet}}).dump();
      add.content_type = "application/json";
      if (extra.find("CORVANTA_PASS") != extra.end()) add.headers.push_back(kOwnerAuthorization);
      const auto added = ts::http_request(add);
      ASSERT_EQ(added.status, 200) << added.body;
    }
  }

  const ts::SeededTorrent& torrent(int n) const { return seeder_->torrents().at(n); }
  std::string gst(int n, const std::string& resource, const std::string& query = "index=1") const {
    return server_->base_url() + "/gst/" + torrent(n).info_hash + "/" + resource + "?" + query;
  }
  pid_t server_pid() { return server_->process().pid(); }

  // A folder with an ffmpeg that never writes: a worker waits for ever.
  fs::path stalled_ffmpeg_dir() const {
    const fs::path tools = media_ / "stalled";
    fs::create_directories(tools);
    std::ofstream(tools / "ffmpeg") << "#!/bin/sh\nwhile :; do sleep 1; done\n";
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    return tools;
  }

  // Starts the session of `query` and its first worker; the new ffmpeg.
  // `from`: the client's loopback address (empty: 127.0.0.1); `headers` go
  // with the request.
  pid_t start_worker(int n, const std::string& query, const std::string& from = {},
                     const std::vector<std::string>& headers = {}) {
    const auto before = ffmpeg_children(server_pid());
    const auto init = get_as_player(gst(n, "init.mp4", query), from, 60000ms, headers);
    EXPECT_EQ(init.status, 200) << init.body;
    pid_t fresh = 0;
    EXPECT_TRUE(wait_until([&] {
      for (pid_t p : ffmpeg_children(server_pid()))
        if (!before.contains(p)) fresh = p;
      return fresh != 0;
    })) << "no ffmpeg for " << query;
    return fresh;
  }

  fs::path media_;
  std::unique_ptr<ts::SeederProcess> seeder_;
  std::unique_ptr<ts::LoopbackRun> run_;
  std::unique_ptr<ts::ServerProcess> server_;
};

}  // namespace cv::e2e
