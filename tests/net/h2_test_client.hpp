#pragma once
// A blocking h2c client over nghttp2 for the HTTP/2 limit tests: requests
// with arbitrary header lists and bodies, resets, and a pump that runs the
// exchange until a condition holds. One thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace corvanta::mux::test {

class H2Client {
 public:
  struct StreamState {
    unsigned status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t close_code = 0;
    std::uint64_t body_left = 0;  // request body bytes still to send
    std::uint64_t body_sent = 0;
    std::size_t data_frame_size = 0;  // largest DATA payload sent; 0: no cap of ours
  };

  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream; a body of `body_bytes` pattern bytes follows when not 0,
  // in DATA frames of at most data_frame_size bytes when that is not 0.
  std::int32_t request(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::uint64_t body_bytes = 0, std::size_t data_frame_size = 0);
  void reset(std::int32_t id);
  // Runs the exchange until cond holds (true) or the bound passes or the
  // connection ends (false).
  bool pump_until(const std::function<bool()>& cond, int bound_ms = 20000);
  // Sends a PING and runs the exchange until its ACK: everything the server
  // sent before answering it has been read.
  bool ping_round_trip();

  const StreamState& stream(std::int32_t id) { return streams_[id]; }
  // A setting the server sent, or 0xffffffff when it sent none.
  std::uint32_t server_setting(int id) const;
  std::int32_t connection_send_window() const;
  bool connection_ended() const { return ended_; }

 private:
  bool flush();
  bool read_once(int wait_ms);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool ended_ = false;
  int ping_acks_ = 0;
  std::map<int, std::uint32_t> settings_;
  std::map<std::int32_t, StreamState> streams_;

  friend struct H2ClientCallbacks;
};

}  // namespace corvanta::mux::test
