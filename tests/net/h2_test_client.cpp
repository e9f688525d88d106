/*
 * Runs one clear-text HTTP/2 connection over a loopback socket, with nghttp2 building and parsing
 * the frames. Requests, resets and pings are only queued in the session; bytes move when the pump
 * alternates between writing what is pending and feeding received data back in. Parsing that data
 * fires the callbacks, which fill the per-stream states, the server settings and the ping count
 * that the pump's conditions look at. A queued request therefore reaches the server only once a
 * pump runs.
 */
#include "net/h2_test_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace corvanta::mux::test {

// The user pointer given to the session is the H2Client itself, which is how these static
// functions get from nghttp2's C interface back to the object. States are reached with operator[],
// so an unknown stream id gets a fresh entry.
struct H2ClientCallbacks {
  static H2Client& self(void* ud) { return *static_cast<H2Client*>(ud); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Only the status is kept. An interim 1xx response would be overwritten by the final one that
    // follows it.
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      self(ud).streams_[frame->hd.stream_id].status =
          static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(value), valuelen)));
    return 0;
  }
  static int on_data(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* ud) {
    self(ud).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    // Automatic window updates are switched off, so received bytes must be reported here.
    // Otherwise the windows would never be refilled and the server would stall after 16 MiB.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    // Only acknowledgements count; a PING started by the server must not satisfy
    // ping_round_trip().
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++self(ud).ping_acks_;
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
      for (size_t i = 0; i < frame->settings.niv; ++i)
        self(ud).settings_[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto& st = self(ud).streams_[id];
    // The entry is kept, so status and body can still be read after the stream has closed.
    st.closed = true;
    st.close_code = code;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source*, void* ud) {
    auto& st = self(ud).streams_[id];
    if (st.data_frame_size) length = std::min(length, st.data_frame_size);
    // A 10000-byte body with a cap of 4096 goes out as 4096, 4096 and 1808 bytes when nghttp2
    // offers at least that much room. The last piece also carries the EOF flag, which ends the
    // stream.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, st.body_left));
    // The pattern depends only on the position in the body, not on how it was cut into frames:
    // byte 40 is 280 modulo 256, so 24.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((st.body_sent + i) * 7);
    st.body_left -= n;
    st.body_sent += n;
    if (st.body_left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("connect failed");
  int one = 1;
  // Small frames leave at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2ClientCallbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2ClientCallbacks::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2ClientCallbacks::on_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The tests send header blocks and stream counts beyond what the server
  // allows, on purpose.
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  // The session has taken over both the options and the callbacks, so they can be freed here.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  // The setting above covers single streams only; the connection's shared window has to be raised
  // separately to the same 16 MiB.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
}

H2Client::~H2Client() {
  if (session_) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::request(const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::uint64_t body_bytes, std::size_t data_frame_size) {
  // Pseudo-headers must come before ordinary fields, so the caller's list is appended after them.
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of all. Without the no-copy flags nghttp2 copies them on
  // submit, so all may go out of scope afterwards.
  for (auto& [n, v] : all)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider prd{};
  prd.read_callback = H2ClientCallbacks::read_body;
  // Without a body the provider is null and the HEADERS frame itself ends the stream.
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                           body_bytes ? &prd : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("submit_request failed");
  // Setting this after the submit is early enough, because read_body runs only while flush() is
  // sending.
  streams_[id].body_left = body_bytes;
  streams_[id].data_frame_size = data_frame_size;
  return id;
}

void H2Client::reset(std::int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

bool H2Client::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    // Each call yields the next piece of output, valid only until the following call, so it is
    // sent in full before the loop comes round.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    ssize_t off = 0;
    while (off < n) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
      // kill the test program.
      ssize_t w = ::send(fd_, data + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
  }
}

bool H2Client::read_once(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout also returns false but leaves ended_ alone, so only ended_ tells a quiet connection
  // from a finished one.
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  std::uint8_t buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) ended_ = true;
  return true;
}

bool H2Client::pump_until(const std::function<bool()>& cond, int bound_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    // Flushing first sends the acknowledgements and window updates that the last read produced.
    // The condition is then tested before ended_, so one met by the final bytes still counts as
    // success.
    if (!flush()) ended_ = true;
    if (cond()) return true;
    if (ended_ || std::chrono::steady_clock::now() > until) return false;
    read_once(20);
  }
}

bool H2Client::ping_round_trip() {
  // Counts from the present value, so acknowledgements of earlier pings do not matter.
  int want = ping_acks_ + 1;
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  return pump_until([&] { return ping_acks_ >= want; });
}

std::uint32_t H2Client::server_setting(int id) const {
  auto it = settings_.find(id);
  return it == settings_.end() ? 0xffffffffu : it->second;
}

std::int32_t H2Client::connection_send_window() const {
  // In nghttp2's terms the remote window is what this side may still send on the whole connection.
  return nghttp2_session_get_remote_window_size(session_);
}

}  // namespace corvanta::mux::test
