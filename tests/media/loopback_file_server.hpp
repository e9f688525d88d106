#pragma once
// A loopback HTTP/1.1 file server for the media tests: named byte strings
// served with byte ranges and keep-alive, the query ignored, so ffmpeg can
// read a test clip the way it reads the server's own stream route, and play
// an HLS playlist with its init and media segments.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::media::test {

class LoopbackFileServer {
 public:
  LoopbackFileServer();
  ~LoopbackFileServer();
  LoopbackFileServer(const LoopbackFileServer&) = delete;
  LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

  // Serves `body` at `path` (e.g. "/clip.mp4").
  void put(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
  std::string url(const std::string& path) const;
  int requests() const;

 private:
  struct File {
    std::shared_ptr<const std::string> body;
    std::string content_type;
  };
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  int requests_ = 0;
  std::thread acceptor_;
};

}  // namespace corvanta::media::test
