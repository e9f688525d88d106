/*
 * Turns stream and play requests into responses. Both handlers settle on an info-hash and a file
 * index, then meet in stream_response, which opens the engine stream, weighs the Range header
 * against the file size and wraps the stream in a StreamBody. stream_handler can also end earlier
 * with a status record or a playlist. The Range header is read twice, because the open needs a
 * starting position before the size is known. Once a body has been handed over, a failed read can
 * no longer change the status.
 */
#include "http_stream/stream_handlers.hpp"

#include <charconv>
#include <limits>

#include "app_state/prewarm.hpp"
#include "auth/client_address.hpp"
#include "auth/infohash.hpp"
#include "auth/stream_query.hpp"
#include "ffi/engine_ops.hpp"
#include "ffi/engine_stream.hpp"
#include "http_stream/content_type.hpp"
#include "http_stream/playlist.hpp"
#include "http_stream/range.hpp"
#include "http_stream/stream_body.hpp"
#include "http_torrents/link_resolve.hpp"
#include "http_torrents/status_assembly.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "lib/step_trace.hpp"
#include "mux/error_reply.hpp"
#include "router/route_table.hpp"

namespace corvanta::http_stream {
namespace {

// Tab and 0x20 to 0x7e pass. Bytes from 0x80 up fail, so a value with UTF-8 letters is refused,
// while an empty value passes.
bool is_visible_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

mux::Response status_answer(const http_torrents::TorrentStatusDto& dto) {
  return json_answer(http_torrents::json_text(http_torrents::to_json(dto)));
}

void start_stream_prewarm(const SharedAppState& app, const std::string& hash, std::uint32_t index) {
  app->ops->prewarm->start(app->ops->torrents->engine, hash, index, kPrewarmWindowStream);
}

// The router's own rejection of a path parameter that is not a number.
mux::Response bad_path_number(std::string_view name) {
  return mux::Response::text(400, "Invalid URL: cannot parse `" + std::string(name) +
                                      "` as an unsigned number");
}

}  // namespace

mux::Response api_error_answer(ApiError error) { return mux::error_reply(std::move(error)); }

mux::Response json_answer(std::string body) {
  mux::Response r;
  r.status = 200;
  r.headers.add("content-type", "application/json");
  r.body.bytes = std::move(body);
  return r;
}

mux::Response stream_headers(const StreamResponseParts& parts, mux::ResponseBody body) {
  mux::Response r;
  r.status = parts.status;
  r.headers.add("content-type", parts.content_type);
  r.headers.add("x-content-type-options", "nosniff");
  r.headers.add("content-security-policy", "sandbox");
  r.headers.add("accept-ranges", "bytes");
  r.headers.add("content-length", std::to_string(parts.content_length));
  if (parts.content_range) r.headers.add("content-range", *parts.content_range);
  r.body = std::move(body);
  // A HEAD answer has no producer, so its body length is left alone while the content-length
  // header still names the size a GET would send.
  if (r.body.producer) r.body.length = parts.content_length;
  return r;
}

// The view points at the string held by headers, so headers must outlive it and stay unchanged.
std::optional<std::string_view> visible_range_header(const mux::Headers& headers) {
  const std::string* v = headers.get("range");
  if (!v || !is_visible_header_value(*v)) return std::nullopt;
  return std::string_view(*v);
}

// The parameters are taken by value so that they live in the coroutine frame; range points into
// headers across the awaits below.
boost::asio::awaitable<mux::Response> stream_response(SharedAppState app, std::string hash,
                                                      std::uint32_t index, mux::Headers headers,
                                                      std::string method,
                                                      std::shared_ptr<decoder::ReadWatch> reads) {
  const auto& ctx = app->ops->torrents;
  co_await http_torrents::touch_torrent(ctx, hash);

  const auto range = visible_range_header(headers);
  const RangeStartHint hint = range_start_hint(range);
  // A suffix range such as the last 500 bytes has a negative start, so it leaves the warm-up
  // running, as a start of 0 does.
  if (hint.start > 0) app->ops->prewarm->cancel(hash);

  trace_step("stream request", static_cast<std::int64_t>(hint.start));
  // Made before the open so that one flag covers both the open and the later reads of the body. On
  // an early return the guard goes with the frame.
  CancelGuard guard(new_cancel_flag());
  SharedCancelFlag flag = guard.flag();
  auto opened = co_await open_engine_stream(ctx->engine, hash, index, hint.start, hint.present,
                                            kStreamOpenWaitMs, flag);
  if (!opened) co_return api_error_answer(api_error_from_ffi(opened.error()));
  SharedStream stream = std::move(opened.value());

  // A negative size becomes 0; cast directly it would turn into a huge unsigned length.
  const std::uint64_t size = stream->size() < 0 ? 0 : static_cast<std::uint64_t>(stream->size());
  StreamResponseParts parts;
  parts.content_type = std::string(content_type_for(stream->path()));

  std::uint64_t first = 0;
  // The hint only placed the reader. The status and the bytes to send are decided here, against
  // the real size.
  const RangeOutcome outcome = parse_range(range, size);
  switch (outcome.kind) {
    case RangeOutcome::Kind::Partial:
      parts.status = 206;
      parts.content_range = "bytes " + std::to_string(outcome.start) + "-" +
                            std::to_string(outcome.end) + "/" + std::to_string(size);
      // Both ends are inclusive, so a range of 0-499 has 499 - 0 + 1 = 500 bytes.
      parts.content_length = outcome.end - outcome.start + 1;
      first = outcome.start;
      break;
    case RangeOutcome::Kind::Unsatisfiable: {
      auto r = mux::Response::text(416, std::string(kInvalidRangeBody));
      r.headers.add("content-range", "bytes */" + std::to_string(size));
      co_return r;  // the stream and the guard go with this frame
    }
    case RangeOutcome::Kind::Full:
      parts.status = 200;
      parts.content_length = size;
      break;
  }
  // HEAD can return only after the open, since the size and the content type come from the stream.
  if (method == "HEAD") co_return stream_headers(parts, mux::ResponseBody{});

  // The body takes over the stream and the guard, because its reads run after this coroutine has
  // returned.
  auto body = std::make_shared<StreamBody>(std::move(stream), std::move(guard), first,
                                           parts.content_length, std::move(reads));
  mux::ResponseBody rb;
  rb.producer = std::move(body);
  co_return stream_headers(parts, std::move(rb));
}

boost::asio::awaitable<Result<http_torrents::TorrentStatusDto, ApiError>> stream_status(
    SharedAppState app, std::string link, std::string client) {
  if (auto hash = auth::canonical_infohash(link))
    co_return co_await http_torrents::get_torrent_status(app->ops, std::move(*hash), std::nullopt);
  co_return co_await http_torrents::add_link_for(app->ops, std::move(link), std::move(client));
}

// The first matching mode answers, in the order stat, m3u, preload without play; whatever is left
// streams the file. With stat and m3u both set, the status record is sent.
boost::asio::awaitable<mux::Response> stream_handler(SharedAppState app, mux::Request req) {
  auto parsed = auth::parse_stream_query(req.query());
  if (!parsed) co_return api_error_answer(api_bad_request(parsed.error().message()));
  const auth::StreamQuery q = std::move(parsed.value());
  if (!q.link) co_return api_error_answer(api_bad_request("Missing link query parameter"));
  const std::string client = auth::request_client_key(req);

  if (q.stat) {
    auto status = co_await stream_status(app, *q.link, client);
    if (!status) co_return api_error_answer(std::move(status).error());
    // The hash comes from the status record because the link itself need not be an info-hash.
    if (q.preload) start_stream_prewarm(app, status->hash, q.index);
    co_return status_answer(*status);
  }
  if (q.m3u) {
    auto status = co_await stream_status(app, *q.link, client);
    if (!status) co_return api_error_answer(std::move(status).error());
    co_return playlist_response(playlist_for(public_base_url(req, app->listen_port), *status));
  }
  // Preload together with play skips this branch: the request streams and starts no warm-up of its
  // own.
  if (q.preload && !q.play) {
    auto status = co_await stream_status(app, *q.link, client);
    if (!status) co_return api_error_answer(std::move(status).error());
    start_stream_prewarm(app, status->hash, q.index);
    co_return status_answer(*status);
  }
  // stream_response needs a torrent the engine holds, so a missing one is added here first.
  auto hash = co_await http_torrents::resolve_stream_link(app->ops, *q.link, client);
  if (!hash) co_return api_error_answer(std::move(hash).error());
  // Without a probe key reads stays null, and StreamBody then reports nothing.
  auto reads = q.probe ? app->inflight_probes->reads->find(*q.probe) : nullptr;
  co_return co_await stream_response(app, std::move(*hash), q.index, std::move(req.headers),
                                     std::move(req.method), std::move(reads));
}

// Missing parameters give an empty 404, an index that is not a number gives 400, and a bad hash or
// an index out of range gives 404 with a message.
boost::asio::awaitable<mux::Response> play_handler(SharedAppState app, mux::Request req) {
  const auto* params = req.ext.get<router::PathParams>();
  const std::string* hash_text = params ? params->get("hash") : nullptr;
  const std::string* idx_text = params ? params->get("idx") : nullptr;
  if (!hash_text || !idx_text) co_return router::empty_response(404);

  std::uint64_t idx = 0;
  {
    const char* b = idx_text->data();
    const char* e = b + idx_text->size();
    // The whole text must be consumed: "12abc" stops early and fails on p != e. A minus sign is
    // refused for an unsigned type, and a value beyond 64 bits sets ec.
    auto [p, ec] = std::from_chars(b, e, idx);
    if (idx_text->empty() || ec != std::errc() || p != e) co_return bad_path_number("idx");
  }
  auto hash = auth::canonical_infohash(*hash_text);
  if (!hash) co_return api_error_answer(api_not_found("Invalid torrent hash"));
  // Parsing into 64 bits lets this check see indexes that the cast below would cut: 4294967297
  // would otherwise become file 1.
  if (idx < 1 || idx > std::numeric_limits<std::uint32_t>::max())
    co_return api_error_answer(api_not_found("Invalid file index"));

  auto held = co_await http_torrents::resolve_stream_link(app->ops, *hash);
  if (!held) co_return api_error_answer(std::move(held).error());
  co_return co_await stream_response(app, std::move(*held), static_cast<std::uint32_t>(idx),
                                     std::move(req.headers), std::move(req.method));
}

}  // namespace corvanta::http_stream
