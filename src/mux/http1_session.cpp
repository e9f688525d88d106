// HTTP/1.1 on one connection: Beast's parser for request heads and bodies,
// responses framed here (fixed length, chunked, or until close).
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "mux/bare_line_end.hpp"
#include "mux/connection.hpp"
#include "mux/host_field.hpp"
#include "mux/obs_fold.hpp"
#include "mux/response_head.hpp"
#include "mux/transfer_coding.hpp"

namespace corvanta::mux {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
static_assert(kHeadLimit + kReadSize <= kConnBufferLimit);
constexpr std::size_t kCoalesce = 64 * 1024;

class H1Parser final : public http::basic_parser<true> {
 public:
  explicit H1Parser(Request& req) : req_(req) {
    header_limit(kHeadLimit);
    // Streamed bodies have no limit here (the router sets them). Beast 1.74
    // compares lengths against an unset limit as exceeded, so use the max.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  std::string* sink = nullptr;
  bool expect_continue = false;
  std::optional<std::uint64_t> length;
  // Set when the head is complete but refused (its framing or its Host):
  // the status to answer with before the connection closes.
  unsigned refused_status = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    // Counted as HTTP/2 counts a header list: a head of many tiny fields
    // would otherwise keep far more memory than its bytes.
    field_bytes_ += name.size() + value.size() + 32;
    if (field_bytes_ > kHeadLimit) {
      ec = http::error::header_limit;
      return;
    }
    if (f == http::field::host) {
      ++host_fields_;
      if (host_fields_ == 1) req_.authority.assign(value.data(), value.size());
      if (!is_valid_host_field({value.data(), value.size()})) bad_host_ = true;
    }
    if (f == http::field::expect && iequals({value.data(), value.size()}, "100-continue"))
      expect_continue = true;
    if (f == http::field::transfer_encoding) {
      has_te_ = true;
      if (!te_.empty()) te_ += ',';
      te_.append(value.data(), value.size());
    }
    if (f == http::field::content_length) has_length_ = true;
    req_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    // One valid Host names the target; HTTP/1.1 requires it, HTTP/1.0 may
    // go without.
    if (bad_host_ || host_fields_ > 1 || (host_fields_ == 0 && req_.version >= 11)) {
      refused_status = 400;
      ec = http::error::bad_field;
      return;
    }
    // The parser frames a body by Content-Length whenever the last coding is
    // not exactly "chunked"; a front proxy may frame it otherwise, so anything
    // but a lone final "chunked" is refused and the connection closed.
    if (!has_te_) return;
    refused_status = transfer_coding_status(te_, has_length_, req_.version);
    if (refused_status) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& len, error_code&) override {
    if (len) length = *len;
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (!sink || sink->size() >= kBodyChunk) {
      ec = http::error::need_buffer;
      return 0;
    }
    std::size_t take = std::min(body.size(), kBodyChunk - sink->size());
    sink->append(body.data(), take);
    return take;
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  bool has_te_ = false;
  bool has_length_ = false;
  unsigned host_fields_ = 0;
  bool bad_host_ = false;
  std::size_t field_bytes_ = 0;  // head and trailer fields together
  std::string te_;
};

// Per-connection state shared with body sources and watch callbacks, which
// may outlive one request.
struct H1State {
  bool active = true;
  std::uint64_t serial = 0;   // current request
  H1Parser* parser = nullptr;  // of the current request while it is served
  CancelSignalPtr gone;
  bool watch_wanted = false;
  std::shared_ptr<InterruptibleSource> body;
  std::shared_ptr<StallWatch> stall;
};

void arm_gone_watch(const std::shared_ptr<Connection>& conn, const std::shared_ptr<H1State>& st) {
  std::uint64_t serial = st->serial;
  conn->socket().async_wait(tcp::socket::wait_read, [conn, st, serial](error_code ec) {
    if (ec || conn->closed() || !st->active || st->serial != serial) return;
    char b = 0;
    ssize_t r = ::recv(conn->socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      if (st->gone) st->gone->cancel();
      conn->close();
    } else if (r < 0) {
      arm_gone_watch(conn, st);
    }
    // Bytes waiting: a pipelined request; the client is still there.
  });
}

template <class Stream>
class H1Body final : public InterruptibleSource {
 public:
  H1Body(std::shared_ptr<Connection> conn, Stream& stream, std::shared_ptr<H1State> st,
         std::uint64_t serial)
      : conn_(std::move(conn)), stream_(stream), st_(std::move(st)), serial_(serial) {}

  asio::awaitable<Result<std::string, BodyError>> next() override {
    if (!usable()) co_return closed_error();
    H1Parser& p = *st_->parser;
    if (p.is_done()) co_return std::string();
    if (p.expect_continue && !sent_continue_) {
      sent_continue_ = true;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_marked(*conn_, stream_, asio::buffer(cont.data(), cont.size())))
        co_return closed_error();
      if (!usable()) co_return closed_error();
    }
    auto& buf = conn_->buffer();
    std::string chunk;
    for (;;) {
      if (buf.size() > 0) {
        p.sink = &chunk;
        error_code ec;
        std::size_t n = p.put(buf.data(), ec);
        p.sink = nullptr;
        buf.consume(n);
        // The parser bounds heads but not a chunk-size line or the trailer:
        // one that runs on is refused at the head limit.
        if (ec == http::error::need_more && buf.size() >= kHeadLimit)
          co_return err(BodyError{BodyErrorKind::Protocol,
                                  "malformed request body: chunk line or trailer too long"});
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec)
          co_return err(BodyError{BodyErrorKind::Protocol, "malformed request body: " + ec.message()});
        if (!chunk.empty() || p.is_done()) {
          if (p.is_done()) body_done();
          co_return chunk;
        }
        if (n > 0 && buf.size() > 0) continue;
      }
      error_code ec;
      std::size_t n = co_await stream_.async_read_some(buf.prepare(kReadSize), ec_token(ec));
      if (!usable()) co_return closed_error();
      if (interrupted_) co_return err(BodyError{BodyErrorKind::Stalled, "request body stalled"});
      if (ec) co_return closed_error();
      buf.commit(n);
    }
  }
  std::optional<std::uint64_t> size_hint() const override {
    if (!usable()) return std::nullopt;
    return st_->parser->length;
  }
  void interrupt() override {
    interrupted_ = true;
    error_code ec;
    conn_->socket().cancel(ec);
  }

 private:
  bool usable() const { return st_->active && st_->serial == serial_ && st_->parser && !conn_->closed(); }
  static Err<BodyError> closed_error() {
    return err(BodyError{BodyErrorKind::Closed, "connection closed before the request body ended"});
  }
  void body_done() {
    if (st_->watch_wanted) arm_gone_watch(conn_, st_);
  }

  std::shared_ptr<Connection> conn_;
  Stream& stream_;
  std::shared_ptr<H1State> st_;
  std::uint64_t serial_;
  bool sent_continue_ = false;
  bool interrupted_ = false;
};

void append_num(std::string& out, std::uint64_t v, int base = 10) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

struct H1Exchange {
  int version = 11;
  bool head = false;
  bool keep_alive = true;
};

// Writes one response; false when it could not be sent whole (write failed,
// producer failed or fell short): the connection must then just close.
template <class Stream>
asio::awaitable<bool> write_response(Connection& conn, Stream& stream, Response& resp,
                                     H1Exchange& x, CancelSignal& gone) {
  std::string head;
  head.reserve(256);
  head += x.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_num(head, resp.status);
  head += ' ';
  head += reason_phrase(resp.status);
  head += "\r\n";
  ResponseHead fields = build_response_head(resp, x.head, false);
  for (const auto& f : fields.fields) {
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  const bool no_body = status_has_no_body(resp.status);
  const bool streamed = resp.body.producer != nullptr;
  bool chunked = false;
  if (fields.open_length && !x.head) {
    if (x.version >= 11) {
      chunked = true;
      head += "transfer-encoding: chunked\r\n";
    } else {
      x.keep_alive = false;  // HTTP/1.0: the end of the body is the end of the connection
    }
  }
  if (!x.keep_alive)
    head += "connection: close\r\n";
  else if (x.version == 10)
    head += "connection: keep-alive\r\n";
  head += "\r\n";

  if (x.head || no_body) co_return co_await write_marked(conn, stream, asio::buffer(head));
  if (!streamed) {
    auto& bytes = resp.body.bytes;
    if (bytes.size() <= kCoalesce) {
      head += bytes;
      co_return co_await write_marked(conn, stream, asio::buffer(head));
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(bytes)};
    co_return co_await write_marked(conn, stream, bufs);
  }

  // Stream bodies: the status and headers go out before the first chunk is
  // asked for, since it may wait long for its bytes (a silent socket looks dead).
  if (!co_await write_marked(conn, stream, asio::buffer(head))) {
    gone.cancel();
    co_return false;
  }
  std::string pending;
  std::uint64_t sent = 0;
  auto& producer = *resp.body.producer;
  for (;;) {
    if (gone.cancelled()) co_return false;
    auto r = co_await producer.next(gone);
    if (!r.ok() || gone.cancelled()) co_return false;
    std::string& chunk = *r;
    if (chunk.empty()) {
      if (chunked) pending += "0\r\n\r\n";
      bool complete = !resp.body.length || sent == *resp.body.length;
      if (!pending.empty() && !co_await write_marked(conn, stream, asio::buffer(pending)))
        co_return false;
      co_return complete;
    }
    if (resp.body.length && chunk.size() > *resp.body.length - sent) co_return false;
    std::string frame_end;
    if (chunked) {
      append_num(pending, chunk.size(), 16);
      pending += "\r\n";
      frame_end = "\r\n";
    }
    bool ok;
    if (pending.size() + chunk.size() <= kCoalesce) {
      pending += chunk;
      pending += frame_end;
      ok = co_await write_marked(conn, stream, asio::buffer(pending));
    } else {
      std::array<asio::const_buffer, 3> bufs{asio::buffer(pending), asio::buffer(chunk),
                                             asio::buffer(frame_end)};
      ok = co_await write_marked(conn, stream, bufs);
    }
    if (!ok) {
      gone.cancel();
      co_return false;
    }
    sent += chunk.size();
    pending.clear();
    producer.recycle(std::move(chunk));
  }
}

// Sends FIN, then reads and drops what the client still sends for a short
// while, so that unread request bytes do not turn the close into a reset
// that could destroy the response in flight.
template <class Stream>
asio::awaitable<void> linger_close(Connection& conn, Stream&) {
  error_code ec;
  conn.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn.set_deadline(std::chrono::seconds(2));
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < (1u << 20)) {
    std::size_t n = co_await conn.socket().async_read_some(asio::buffer(sink), ec_token(ec));
    if (ec) break;
    total += n;
  }
}

// The bytes of a head the parser has not taken, as far as it looks.
std::string_view unread_head(const boost::beast::flat_buffer& buf) {
  auto data = buf.data();
  return {static_cast<const char*>(data.data()), std::min(data.size(), kHeadLimit)};
}

Response plain_error(unsigned status) {
  Response r = Response::text(status, std::string(reason_phrase(status)));
  return r;
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, Stream& stream) {
  auto st = std::make_shared<H1State>();
  const auto& d = conn->shared().durations;
  conn->set_close_hook([st] {
    st->active = false;
    if (st->gone) st->gone->cancel();
    st->body.reset();  // the body source holds the connection
    st->stall.reset();
  });
  conn->set_tick_hook([st, stall = d.body_stall](SteadyTime now) {
    if (st->body && st->stall) ActivityBody::check(*st->stall, *st->body, stall, now);
  });
  auto& buf = conn->buffer();
  auto ex = conn->socket().get_executor();
  error_code ec;
  for (;;) {
    // Waiting for a new request is governed by the idle watchdog only.
    if (buf.size() == 0) {
      conn->clear_deadline();
      std::size_t n = co_await stream.async_read_some(buf.prepare(kReadSize), ec_token(ec));
      if (ec || conn->closed()) co_return;
      buf.commit(n);
    }
    conn->set_deadline(d.header_read);
    Request req;
    H1Parser parser(req);
    BareLineEndScan line_ends;
    ObsFoldScan folds;
    for (;;) {
      // A folded line is refused before the parser would join it to its field.
      const bool folded = folds.found(unread_head(buf));
      std::size_t n = folded ? 0 : parser.put(buf.data(), ec);
      buf.consume(n);
      line_ends.consumed(n);
      folds.consumed(n);
      // A refused head ends with an error, though it is complete.
      if (folded) {
        ec = http::error::bad_value;
      } else if (parser.refused_status) {
        ec = http::error::bad_field;
      } else if (parser.is_header_done()) {
        ec = {};  // body bytes wait for the handler (need_buffer)
        break;
      }
      // The same bare line ending the parser refuses within one read.
      if (ec == http::error::need_more && line_ends.found(unread_head(buf)))
        ec = http::error::bad_line_ending;
      if (ec == http::error::need_more) {
        ec = {};
        std::size_t r = co_await stream.async_read_some(buf.prepare(kReadSize), ec_token(ec));
        if (ec || conn->closed()) co_return;
        buf.commit(r);
        continue;
      }
      if (ec) {
        H1Exchange x{11, false, false};
        unsigned status = parser.refused_status ? parser.refused_status
                          : ec == http::error::header_limit ? 431
                                                            : 400;
        auto resp = plain_error(status);
        CancelSignal unused;
        if (co_await write_response(*conn, stream, resp, x, unused))
          co_await linger_close(*conn, stream);
        co_return;
      }
      if (parser.is_header_done()) break;
    }
    conn->clear_deadline();
    parser.eager(true);

    ++st->serial;
    st->parser = &parser;
    st->gone = req.gone;
    st->watch_wanted = false;
    st->body.reset();
    st->stall.reset();
    InFlightToken token = begin_request(conn->activity());
    conn->tag(req);
    if (!parser.is_done()) {
      auto src = std::make_shared<H1Body<Stream>>(conn, stream, st, st->serial);
      st->body = src;
      st->stall = std::make_shared<StallWatch>();
      req.body = RequestBody(std::make_shared<ActivityBody>(src, st->stall));
    }
    std::weak_ptr<Connection> weak = conn;
    req.gone->set_watch_hook([weak, st, serial = st->serial, ex] {
      asio::post(ex, [weak, st, serial] {
        auto c = weak.lock();
        if (!c || c->closed() || !st->active || st->serial != serial) return;
        if (st->parser && st->parser->is_done())
          arm_gone_watch(c, st);
        else
          st->watch_wanted = true;
      });
    });

    H1Exchange x;
    x.version = req.version;
    x.head = req.method == "HEAD";
    x.keep_alive = parser.keep_alive();
    CancelSignalPtr gone = req.gone;
    std::optional<Response> resp;
    try {
      resp.emplace(co_await conn->shared().handler(std::move(req)));
    } catch (const std::exception&) {
      resp.emplace(plain_error(500));
    }
    if (conn->closed() || !st->active) co_return;
    if (!parser.is_done()) x.keep_alive = false;  // unread body: do not guess where it ends
    if (conn->shared().registry->stopped()) x.keep_alive = false;
    bool reusable = co_await write_response(*conn, stream, *resp, x, *gone);
    resp.reset();
    token.release();
    st->parser = nullptr;
    st->body.reset();
    if (conn->closed() || !reusable) co_return;
    if (!x.keep_alive) {
      co_await linger_close(*conn, stream);
      co_return;
    }
  }
}

template asio::awaitable<void> serve_http1<tcp::socket>(std::shared_ptr<Connection>, tcp::socket&);
template asio::awaitable<void> serve_http1<asio::ssl::stream<tcp::socket&>>(
    std::shared_ptr<Connection>, asio::ssl::stream<tcp::socket&>&);

}  // namespace corvanta::mux
