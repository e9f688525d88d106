/*
 * Listens on a loopback port picked by the system and answers HTTP requests from an in-memory map
 * of paths to bodies. One thread accepts connections and starts a thread for each, which reads
 * requests in turn until the peer closes, a send fails or the client asks to close. The file map,
 * request count, open descriptors and stop flag are shared under one mutex, which is not held
 * during network reads or writes. Destruction wakes the blocked threads by shutting their sockets
 * down, then joins them.
 */
#include "loopback_file_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace corvanta::media::test {
namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a peer that has gone
// into a false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "bytes=a-b" or "bytes=a-" within a body of `size` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value, std::uint64_t size) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const auto dash = value.find('-', 6);
  if (dash == std::string::npos || dash == 6) return std::nullopt;
  const std::uint64_t first = std::stoull(value.substr(6, dash - 6));
  // The end is inclusive and clipped to the body: with size 10, "bytes=2-5" gives (2, 5), while
  // "bytes=8-" and "bytes=8-99" both give (8, 9). With size 0 the check on first below rejects
  // every range.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (dash + 1 < value.size()) last = std::min(last, static_cast<std::uint64_t>(std::stoull(value.substr(dash + 1))));
  if (first >= size || first > last) return std::nullopt;
  return std::make_pair(first, last);
}

}  // namespace

LoopbackFileServer::LoopbackFileServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the system choose a free port; getsockname then writes the
  // chosen one back into addr.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("loopback file server: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackFileServer::~LoopbackFileServer() {
  {
    // The flag and the shutdowns share one critical section, so a connection is either in
    // open_fds_ already or is closed by accept_loop when it sees the flag. The lock must be
    // released before the joins, since both kinds of thread take it to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before threads_ is walked, because accept_loop is what appends to it.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : threads_) t.join();
}

void LoopbackFileServer::put(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  files_[path] = File{std::make_shared<const std::string>(std::move(body)), std::move(content_type)};
}

std::string LoopbackFileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackFileServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackFileServer::accept_loop() {
  for (;;) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    // Taken only after accept returns, so a blocked accept does not keep put, requests or the
    // destructor waiting.
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackFileServer::serve(int fd) {
  std::string in;
  char buf[8192];
  for (bool open = true; open;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (!open) break;
    const std::string head = in.substr(0, end);
    // Bytes past the blank line stay in the buffer as the start of the next request.
    in.erase(0, end + 4);
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    std::string range, connection;
    // Starts at the first line break, which skips the request line; the last header has no break
    // after it, so next is npos and ends the loop.
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "range") range = value;
        if (name == "connection") connection = lower(value);
      }
      pos = next;
    }
    std::optional<File> file;
    {
      std::lock_guard lock(mu_);
      ++requests_;
      // Copying the File shares ownership of the body, so the view sent below stays valid if put
      // replaces the entry meanwhile.
      if (auto it = files_.find(path); it != files_.end()) file = it->second;
    }
    std::string out;
    std::string_view body;
    if (!file) {
      out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
    } else {
      const auto& all = *file->body;
      const auto r = range.empty() ? std::nullopt : parse_range(range, all.size());
      if (!range.empty() && !r) {
        out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(all.size()) +
              "\r\nContent-Length: 0\r\n";
      } else if (r) {
        // Both ends count, hence the + 1: (2, 5) is 4 bytes.
        body = std::string_view(all).substr(r->first, r->second - r->first + 1);
        out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r->first) + "-" +
              std::to_string(r->second) + "/" + std::to_string(all.size()) + "\r\n";
      } else {
        body = all;
        out = "HTTP/1.1 200 OK\r\n";
      }
      if (r || range.empty())
        out += "Content-Type: " + file->content_type + "\r\nAccept-Ranges: bytes\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    }
    const bool close_after = connection == "close";
    out += close_after ? "Connection: close\r\n\r\n" : "\r\n";
    if (!send_all(fd, out.data(), out.size())) break;
    // HEAD gets the same headers, Content-Length included, without the body.
    if (method != "HEAD" && !send_all(fd, body.data(), body.size())) break;
    if (close_after) break;
  }
  std::lock_guard lock(mu_);
  // Removed and closed under one lock, so the destructor cannot shut down a descriptor number the
  // system has already reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace corvanta::media::test
