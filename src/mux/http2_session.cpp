// HTTP/2 on one connection through nghttp2: a reader feeding the session, a
// writer draining it, and one task per stream running the handler. Streamed
// bodies go through a deferred data source resumed as chunks arrive.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <deque>

#include "mux/connection.hpp"
#include "mux/host_field.hpp"
#include "mux/response_head.hpp"

namespace corvanta::mux {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A soft limit: the writer tests it before adding a piece, so a batch may pass it by one piece.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Request body bytes a client may send ahead of what handlers read: per
// stream and for the whole connection. Windows reopen only as handlers
// consume, so these bound what is buffered.
constexpr std::int32_t kStreamWindow = 256 * 1024;
// Four streams with full 256 KiB windows use up this 1 MiB.
constexpr std::int32_t kConnWindow = 1 << 20;
// Body bytes kept in one chunk of a stream's queue (a full DATA frame).
constexpr std::size_t kInChunk = 16 * 1024;
// Decoded header bytes of one request (names, values and 32 per field, as
// SETTINGS_MAX_HEADER_LIST_SIZE counts them), like the HTTP/1.1 limit.
constexpr std::size_t kMaxHeaderList = 64 * 1024;
// Streams open at once, and handlers running at once: a reset stream's
// handler counts until it returns, so resets cannot pile up handlers.
constexpr std::uint32_t kMaxStreams = 100;
constexpr std::uint32_t kMaxHandlers = kMaxStreams;
// CONTINUATION frames after one HEADERS: a block that never ends closes the
// connection instead of being decoded for ever.
constexpr std::size_t kMaxContinuations = 8;

// A one-waiter wake-up flag on the connection's thread.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}
  // A notify that came before the wait is kept in set_, so the wait returns at once. Several
  // notifies merge into one, so callers test their own condition again in a loop.
  asio::awaitable<void> wait() {
    if (!set_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await timer_.async_wait(ec_token(ec));
    }
    set_ = false;
  }
  void notify() {
    set_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// State of one stream, shared by the nghttp2 callbacks, the handler task and the body source. It
// is held by shared_ptr because a handler may still run after the stream has closed and left the
// session's map.
struct H2Stream {
  explicit H2Stream(std::int32_t id_, const asio::any_io_executor& ex)
      : id(id_), in_event(ex), out_event(ex) {}
  std::int32_t id;
  Request req;
  bool dispatched = false;
  bool closed = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  std::string scheme;  // of the request, for the default port of its authority
  // request body
  std::deque<std::string> in;
  bool in_eof = false;
  bool in_discard = false;  // handler done: consume whatever still comes
  Event in_event;
  std::shared_ptr<InterruptibleSource> body;
  std::shared_ptr<StallWatch> stall;
  std::optional<std::uint64_t> content_length;
  // response body
  std::string out;
  // Bytes of out already copied into DATA frames; read_body resets it together with out once they
  // are all taken.
  std::size_t out_off = 0;
  bool out_eof = false;
  // Set when read_body had nothing to give; nghttp2 then asks no more for this stream until
  // run_stream resumes it.
  bool deferred = false;
  Event out_event;
  InFlightToken token;
};

// A :authority or host that is not uri-host [":" port], or a host naming
// another authority than :authority. (nghttp2 itself resets a stream with
// two host fields, or with characters no authority has.)
bool malformed_target(const H2Stream& st) {
  // Under "https", a host of "example.com:443" agrees with :authority "example.com", while
  // "example.com:8443" makes the request malformed. A request with neither name passes.
  const std::string& authority = st.req.authority;
  if (!authority.empty() && !is_valid_host_field(authority)) return true;
  const std::string* host = st.req.headers.get("host");
  if (!host) return false;
  if (!is_valid_host_field(*host)) return true;
  return !authority.empty() && !same_authority(*host, authority, st.scheme);
}

// Ties one nghttp2 session to one connection. The reader feeds received bytes to nghttp2, whose
// callbacks fill the streams and start a run_stream task per request; those tasks queue responses,
// and the writer drains whatever nghttp2 wants sent. Code that queues output outside the writer
// must be followed by kick(), or the frames wait until something else wakes it.
template <class Stream>
class H2Session : public std::enable_shared_from_this<H2Session<Stream>> {
 public:
  H2Session(std::shared_ptr<Connection> conn, Stream& stream)
      : conn_(std::move(conn)), stream_(stream), kick_timer_(conn_->socket().get_executor()) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

  // Called by body sources and pumps.
  void consume(std::int32_t id, std::size_t n) {
    if (session_ && !conn_->closed()) nghttp2_session_consume(session_, id, n);
    kick();
  }
  // The flag covers a writer that is not waiting on the timer, when the cancel has nothing to
  // wake.
  void kick() {
    kicked_ = true;
    kick_timer_.cancel();
  }
  bool closed() const { return conn_->closed(); }

 private:
  bool setup();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> run_stream(std::shared_ptr<H2Stream> st);
  void dispatch(const std::shared_ptr<H2Stream>& st);
  void submit(H2Stream& st, Response& resp, bool head);
  void on_tick(SteadyTime now);
  void close_all_streams();

  // Null once the stream has closed, so callbacks must expect frames for streams no longer kept.
  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* ud);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* ud);
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* src, void* ud);

  std::shared_ptr<Connection> conn_;
  Stream& stream_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer kick_timer_;
  bool kicked_ = false;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  SteadyTime last_read_ = SteadyClock::now();
  // Set while a PING awaits its acknowledgement, so at most one is outstanding.
  std::optional<SteadyTime> ping_sent_;
  std::optional<Event> writer_done_;
  std::uint32_t handlers_running_ = 0;
};

template <class Stream>
class H2Body final : public InterruptibleSource {
 public:
  H2Body(std::shared_ptr<H2Session<Stream>> s, std::shared_ptr<H2Stream> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  asio::awaitable<Result<std::string, BodyError>> next() override {
    for (;;) {
      // Queued chunks are tested before in_eof, which may already be set while chunks wait; the
      // other order would cut the body short.
      if (!st_->in.empty()) {
        std::string chunk = std::move(st_->in.front());
        st_->in.pop_front();
        // Window credit goes back as the chunk leaves the queue, so a handler that stops reading
        // also stops the client once the stream's window is full.
        s_->consume(st_->id, chunk.size());
        co_return chunk;
      }
      if (st_->in_eof) co_return std::string();
      if (interrupted_) co_return err(BodyError{BodyErrorKind::Stalled, "request body stalled"});
      if (st_->closed || s_->closed())
        co_return err(BodyError{BodyErrorKind::Closed, "stream closed before the request body ended"});
      co_await st_->in_event.wait();
    }
  }
  std::optional<std::uint64_t> size_hint() const override {
    return st_->content_length;
  }
  // The flag stays set, so every later read fails too once the queue is empty; chunks already
  // queued are still delivered first.
  void interrupt() override {
    interrupted_ = true;
    st_->in_event.notify();
  }

 private:
  // The stream's body field leads back to this object, directly or through its wrapper, so the
  // stream and session stay alive until that field is reset.
  std::shared_ptr<H2Session<Stream>> s_;
  std::shared_ptr<H2Stream> st_;
  bool interrupted_ = false;
};

template <class Stream>
bool H2Session<Stream>::setup() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // From here on each received body byte must be handed back through a consume call, whether it
  // was read, discarded or dropped at close. Bytes missed would shrink the connection window for
  // good.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  // nghttp2 has copied the callbacks and options by now, so both can be freed whether or not the
  // session was made.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3) != 0) return false;
  // SETTINGS only sets the window of streams; the connection's own window, stream 0, has to be
  // raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return true;
}

// Runs the connection to its end: setup, any bytes already buffered, then the reader here with the
// writer beside it. When the reader stops, the connection is closed and the writer awaited.
template <class Stream>
asio::awaitable<void> H2Session<Stream>::run() {
  auto self = this->shared_from_this();
  if (!setup()) co_return;
  const auto& d = conn_->shared().durations;
  conn_->set_close_hook([self] { self->close_all_streams(); });
  conn_->set_tick_hook([self](SteadyTime now) { self->on_tick(now); });
  // Bytes already read while telling HTTP/2 from HTTP/1.
  auto& buf = conn_->buffer();
  if (buf.size() > 0) {
    auto data = buf.data();
    // Callbacks may already queue replies here, before a writer exists; its first pass drains
    // them.
    ssize_t rv = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data.data()),
                                          data.size());
    buf.consume(buf.size());
    if (rv < 0) co_return;
  }
  (void)d;
  auto ex = conn_->socket().get_executor();
  writer_done_.emplace(ex);
  // The completion handler runs even if the writer throws, so the wait at the end of run() cannot
  // hang on it. It also holds self until then.
  asio::co_spawn(ex, writer(), [self](std::exception_ptr) { self->writer_done_->notify(); });
  co_await reader();
  conn_->close();
  kick();
  // The writer uses the stream, which lives only as long as this call.
  co_await writer_done_->wait();
}

template <class Stream>
asio::awaitable<void> H2Session<Stream>::reader() {
  auto self = this->shared_from_this();
  std::array<uint8_t, 16384> rbuf;
  for (;;) {
    error_code ec;
    std::size_t n = co_await stream_.async_read_some(asio::buffer(rbuf), ec_token(ec));
    if (ec || conn_->closed()) co_return;
    // Any received bytes count as life, so pings go out only on a silent connection.
    last_read_ = SteadyClock::now();
    ssize_t rv = nghttp2_session_mem_recv(session_, rbuf.data(), n);
    if (rv < 0) co_return;
    // Received frames can make nghttp2 queue answers of its own, such as SETTINGS acknowledgements
    // and window updates.
    kick();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
  }
}

// The one place that takes output from nghttp2, so frames leave in order and writes never overlap.
// It sleeps only after a pass that found nothing to send.
template <class Stream>
asio::awaitable<void> H2Session<Stream>::writer() {
  auto self = this->shared_from_this();
  std::string wbuf;
  for (;;) {
    if (conn_->closed()) co_return;
    // Cleared before draining: what was queued earlier is picked up by this pass, and a kick
    // during the pass sets it again.
    kicked_ = false;
    wbuf.clear();
    while (wbuf.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        conn_->close();
        co_return;
      }
      if (n == 0) break;
      // The bytes are copied because nghttp2 keeps them valid only until the next mem_send call.
      wbuf.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!wbuf.empty()) {
      if (!co_await write_marked(*conn_, stream_, asio::buffer(wbuf))) {
        conn_->close();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      conn_->close();
      co_return;
    }
    // A kick raised while draining may stand for new output; sleeping now would leave it unsent
    // until the next kick.
    if (kicked_) continue;
    kick_timer_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await kick_timer_.async_wait(ec_token(ec));
  }
}

template <class Stream>
void H2Session<Stream>::on_tick(SteadyTime now) {
  const auto& d = conn_->shared().durations;
  for (auto& [id, st] : streams_)
    if (st->body && st->stall) ActivityBody::check(*st->stall, *st->body, d.body_stall, now);
  // While a PING is unanswered only its acknowledgement clears this; other traffic does not. The
  // connection closes once h2_ping_timeout has passed since the PING.
  if (ping_sent_) {
    if (now >= *ping_sent_ + d.h2_ping_timeout) conn_->close();
    return;
  }
  if (now >= last_read_ + d.h2_ping_interval) {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    ping_sent_ = now;
    kick();
  }
}

template <class Stream>
void H2Session<Stream>::close_all_streams() {
  for (auto& [id, st] : streams_) {
    // Set before the events fire, so that the tasks they wake see a closed stream and return.
    st->closed = true;
    st->req.gone->cancel();
    st->in_event.notify();
    st->out_event.notify();
    st->token.release();
    st->body.reset();
  }
  streams_.clear();  // streams hold body sources, which hold the session
  kick_timer_.cancel();
}

// Serves one request: runs the handler, submits its response, then feeds a streamed body to
// read_body one chunk at a time. The stream can close during any co_await, so closed is tested
// again before nghttp2 is given more for it.
template <class Stream>
asio::awaitable<void> H2Session<Stream>::run_stream(std::shared_ptr<H2Stream> st) {
  auto self = this->shared_from_this();
  // Gives back the handler slot taken in dispatch on every way out. Being declared after self, it
  // is destroyed first, while the session's counter still exists.
  struct Slot {
    std::uint32_t& running;
    ~Slot() { --running; }
  } slot{handlers_running_};
  st->token = begin_request(conn_->activity());
  Request req = std::move(st->req);
  st->req = Request();
  // The handler gets the request, but the stream keeps the same cancel signal, through which a
  // closing stream or connection still reaches the handler.
  st->req.gone = req.gone;
  if (const std::string* cl = req.headers.get("content-length")) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    // Only a value that is a number to its last character counts: "12x" leaves p before the end
    // and gives no size hint.
    if (ec == std::errc() && p == cl->data() + cl->size()) st->content_length = v;
  }
  req.version = 20;
  // HTTP/2 clients may name the target in :authority alone; handlers then still find it under
  // "host".
  if (!req.headers.contains("host") && !req.authority.empty())
    req.headers.add("host", req.authority);
  conn_->tag(req);
  if (!st->in_eof) {
    auto src = std::make_shared<H2Body<Stream>>(self, st);
    st->body = src;
    st->stall = std::make_shared<StallWatch>();
    req.body = RequestBody(std::make_shared<ActivityBody>(src, st->stall));
  }
  const bool head = req.method == "HEAD";
  CancelSignalPtr gone = req.gone;
  std::optional<Response> resp;
  try {
    resp.emplace(co_await conn_->shared().handler(std::move(req)));
  } catch (const std::exception&) {
    resp.emplace(Response::text(500, "Internal Server Error"));
  }
  // Whatever body the handler left unread is consumed as it comes.
  st->in_discard = true;
  // Breaks the ownership ring between the stream and its body source.
  st->body.reset();
  // Chunks queued before in_discard was set are counted and handed back here; later ones are
  // consumed on arrival by on_data_chunk.
  std::size_t left = 0;
  for (auto& c : st->in) left += c.size();
  st->in.clear();
  if (left) consume(st->id, left);
  if (st->closed || conn_->closed()) co_return;

  submit(*st, *resp, head);
  kick();
  // A body held in memory needs no task: submit has placed it in out, and read_body sends it from
  // there.
  if (head || status_has_no_body(resp->status) || !resp->body.producer) co_return;

  auto producer = resp->body.producer;
  std::uint64_t sent = 0;
  for (;;) {
    while (!st->closed && st->out_off < st->out.size()) co_await st->out_event.wait();
    if (st->closed || conn_->closed()) co_return;
    auto r = co_await producer->next(*gone);
    if (st->closed || conn_->closed()) co_return;
    // With a length of 100 and 90 sent, a chunk of 20 is an overrun and an empty chunk is a short
    // end. Refusing overruns also keeps sent within the length, so the subtraction cannot wrap.
    bool overrun = r.ok() && resp->body.length && r->size() > *resp->body.length - sent;
    bool short_end = r.ok() && r->empty() && resp->body.length && sent != *resp->body.length;
    if (!r.ok() || overrun || short_end) {
      // A reset tells the client that the body is broken, where a normal end would pass it off as
      // complete.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      kick();
      co_return;
    }
    if (r->empty())
      st->out_eof = true;
    else {
      sent += r->size();
      // The sent chunk's memory goes back to the producer.
      std::swap(st->out, *r);
      st->out_off = 0;
      producer->recycle(std::move(*r));
    }
    // Needed for the end of the body as well: the resumed read_body then finds out empty and
    // out_eof set, and ends the stream.
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(session_, st->id);
    }
    kick();
    if (st->out_eof) co_return;
  }
}

template <class Stream>
void H2Session<Stream>::submit(H2Stream& st, Response& resp, bool head) {
  ResponseHead fields = build_response_head(resp, head, true);
  // HTTP/2 requires pseudo-header fields to come before the regular ones.
  fields.fields.insert(fields.fields.begin(), {":status", std::to_string(resp.status)});
  // Built once the fields are in place: the pointers stay valid.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.fields.size());
  // Without a no-copy flag nghttp2 copies names and values during the submit call, so fields may
  // end with this function.
  for (auto& f : fields.fields)
    nva.push_back({reinterpret_cast<uint8_t*>(f.name.data()), reinterpret_cast<uint8_t*>(f.value.data()),
                   f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
  const bool no_body = status_has_no_body(resp.status);
  if (head || no_body) {
    // Without a data provider the HEADERS frame ends the stream. read_body never runs for it, so
    // the token is released here.
    nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), nullptr);
    st.token.release();
    return;
  }
  if (!resp.body.producer) {
    st.out = std::move(resp.body.bytes);
    st.out_off = 0;
    st.out_eof = true;
  }
  nghttp2_data_provider prd;
  // A raw pointer: streams_ keeps the stream alive until on_stream_close, and the writer stops
  // calling nghttp2 once the connection is closed.
  prd.source.ptr = &st;
  prd.read_callback = read_body;
  nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), &prd);
}

template <class Stream>
int H2Session<Stream>::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* s = static_cast<H2Session*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  s->streams_[frame->hd.stream_id] =
      std::make_shared<H2Stream>(frame->hd.stream_id, s->conn_->socket().get_executor());
  return 0;
}

template <class Stream>
int H2Session<Stream>::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                                 size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                                 void* ud) {
  auto* s = static_cast<H2Session*>(ud);
  // Trailer fields have another category and are dropped here, so they never mix with the
  // request's headers.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = s->find(frame->hd.stream_id);
  if (!st) return 0;
  if (st->headers_too_large) return 0;
  // A field with a one-byte name and a one-byte value counts 34, so 1927 of them fit in 65536 and
  // the next one is too many.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kMaxHeaderList) {
    // Nothing more is kept; the stream is answered 431 once its headers end.
    st->headers_too_large = true;
    CancelSignalPtr gone = st->req.gone;
    st->req = Request();
    st->req.gone = std::move(gone);
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    st->req.method = std::move(v);
  else if (n == ":path")
    st->req.target = std::move(v);
  else if (n == ":authority")
    st->req.authority = std::move(v);
  else if (n == ":scheme")
    st->scheme = std::move(v);
  else if (!n.empty() && n[0] == ':')
    return 0;
  else
    st->req.headers.add(std::string(n), std::move(v));
  return 0;
}

template <class Stream>
int H2Session<Stream>::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* s = static_cast<H2Session*>(ud);
  switch (frame->hd.type) {
    case NGHTTP2_PING:
      // Clears our own PING; nghttp2 answers those of the client itself.
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) s->ping_sent_.reset();
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: break;
    default: return 0;
  }
  auto st = s->find(frame->hd.stream_id);
  if (!st) return 0;
  // Tested before the frame type, since the end may come with the request's headers, a DATA frame
  // or trailers.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->in_eof = true;
    st->in_event.notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      !st->dispatched) {
    st->dispatched = true;
    s->dispatch(st);
  }
  return 0;
}

template <class Stream>
void H2Session<Stream>::dispatch(const std::shared_ptr<H2Stream>& st) {
  // Size is tested first, because an oversized request has had its fields thrown away and its
  // target can no longer be judged.
  const unsigned refused = st->headers_too_large ? 431 : malformed_target(*st) ? 400 : 0;
  if (refused) {
    st->in_discard = true;
    Response resp = Response::text(refused, std::string(reason_phrase(refused)));
    submit(*st, resp, false);
    kick();
    return;
  }
  if (handlers_running_ >= kMaxHandlers) {
    st->in_discard = true;
    // REFUSED_STREAM tells the client that the request was not processed, so it may send it again.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    kick();
    return;
  }
  // Counted here and not in the task, which may start later: one read can dispatch many streams,
  // and each must see those before it.
  ++handlers_running_;
  if (st->req.target.empty()) st->req.target = "/";
  asio::co_spawn(conn_->socket().get_executor(), run_stream(st), asio::detached);
}

template <class Stream>
int H2Session<Stream>::on_data_chunk(nghttp2_session* session, uint8_t, int32_t id,
                                     const uint8_t* data, size_t len, void* ud) {
  auto* s = static_cast<H2Session*>(ud);
  auto st = s->find(id);
  if (!st || st->in_discard) {
    // No kick is needed, since the reader kicks after each read it feeds to nghttp2.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  // Small frames join the last chunk: a chunk per frame would cost more
  // memory than the window's bytes.
  if (st->in.empty() || st->in.back().size() + len > kInChunk) {
    st->in.emplace_back();
    st->in.back().reserve(std::max(len, kInChunk));
  }
  st->in.back().append(reinterpret_cast<const char*>(data), len);
  st->in_event.notify();
  return 0;
}

template <class Stream>
int H2Session<Stream>::on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* s = static_cast<H2Session*>(ud);
  auto it = s->streams_.find(id);
  if (it == s->streams_.end()) return 0;
  // This copy keeps the stream alive past the erase, which may drop the last other reference.
  auto st = it->second;
  s->streams_.erase(it);
  st->closed = true;
  // Body bytes nobody will read now: free them and give their window back.
  std::size_t unread = 0;
  for (auto& c : st->in) unread += c.size();
  st->in.clear();
  st->in_discard = true;
  // The stream's own window ends with it, but the connection's is shared: four streams closed with
  // 256 KiB unread each would otherwise use it up.
  if (unread) nghttp2_session_consume_connection(s->session_, unread);
  // Left alone when the whole body has been copied out, as the close is then the normal end of the
  // exchange.
  if (!st->out_eof || st->out_off < st->out.size()) st->req.gone->cancel();
  st->in_event.notify();
  st->out_event.notify();
  st->token.release();
  return 0;
}

// Called by nghttp2 inside mem_send, so it cannot wait: it copies what is there, ends the body or
// defers. With 40000 bytes in out and a length of 16384 each time, it returns 16384, 16384 and
// 7232.
template <class Stream>
ssize_t H2Session<Stream>::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                     uint32_t* flags, nghttp2_data_source* src, void*) {
  auto* st = static_cast<H2Stream*>(src->ptr);
  std::size_t avail = st->out.size() - st->out_off;
  if (avail > 0) {
    std::size_t n = std::min(length, avail);
    std::memcpy(buf, st->out.data() + st->out_off, n);
    st->out_off += n;
    if (st->out_off == st->out.size()) {
      st->out.clear();
      st->out_off = 0;
      // The end flag travels with the last bytes, which saves an empty DATA frame; otherwise
      // run_stream is woken to fetch the next chunk.
      if (st->out_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->token.release();
      } else {
        st->out_event.notify();
      }
    }
    return static_cast<ssize_t>(n);
  }
  // Reached when the body is empty, or when its end became known only after the last chunk had
  // gone.
  if (st->out_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->token.release();
    return 0;
  }
  st->deferred = true;
  st->out_event.notify();
  return NGHTTP2_ERR_DEFERRED;
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, Stream& stream) {
  // run() calls shared_from_this, so the session must be owned by a shared_ptr before it starts.
  auto session = std::make_shared<H2Session<Stream>>(conn, stream);
  co_await session->run();
}

// The template is defined in this source file, so the plain and TLS versions must be instantiated
// here for other files to link against them.
template asio::awaitable<void> serve_http2<tcp::socket>(std::shared_ptr<Connection>, tcp::socket&);
template asio::awaitable<void> serve_http2<asio::ssl::stream<tcp::socket&>>(
    std::shared_ptr<Connection>, asio::ssl::stream<tcp::socket&>&);

}  // namespace corvanta::mux
