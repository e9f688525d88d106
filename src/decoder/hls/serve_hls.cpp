/*
 * Answers the HLS resources of one file: two playlists, the init segment and the numbered media
 * segments. serve_hls_resource settles the file index, builds the query for the written URIs and
 * passes both to serve_resource, which picks a handler by the resource name. Except for HEAD on
 * the playlists, the handlers work through a shared session, which holds the segment plan, the
 * stored fragments and the worker's generation. Errors travel back as ApiError values until the
 * end, where a 503 is turned into a finished response.
 */
#include "decoder/hls/serve_hls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/access_rules.hpp"
#include "auth/client_address.hpp"
#include "decoder/hls/hls_responses.hpp"
#include "decoder/hls/hls_sessions.hpp"
#include "decoder/hls/lifecycle/segment_plans.hpp"
#include "decoder/hls/variant_attributes.hpp"
#include "decoder/probe/opened_file.hpp"
#include "decoder/probe/probe_lookup.hpp"
#include "decoder/probe/probe_media.hpp"
#include "decoder/probe/probe_queries.hpp"
#include "hls/playlist.hpp"
#include "hls/segment_name.hpp"
#include "hls/worker.hpp"
#include "http_torrents/link_resolve.hpp"
#include "http_torrents/status_assembly.hpp"
#include "lib/step_trace.hpp"

namespace corvanta::decoder {

namespace {

namespace asio = boost::asio;
using Answer = Result<mux::Response, ApiError>;

// HEAD and GET on the master playlist share this, so both refuse a codec with the same 415.
ApiError codec_error(const std::string& codec) {
  return api_error(415, "HLS fMP4 remux does not support video codec: " + codec);
}

asio::awaitable<Answer> master_playlist(SharedAppState state, std::string method, media::HlsRequest req,
                                        std::string q) {
  media::VariantAttributes attributes;
  if (method == "HEAD") {
    auto status = co_await http_torrents::torrent_status(state->ops, req.hash);
    if (!status) co_return err(status.error());
    // With no cached probe the attributes are defaults, so a HEAD can succeed on a file whose GET
    // is later refused for its video codec.
    auto cached = co_await lookup_cached_probe(state, req.hash, req.file_index);
    if (cached) {
      if (auto codec = unsupported_hls_video_codec(*cached)) co_return err(codec_error(*codec));
      attributes = hls_variant_attributes(*cached);
    } else {
      attributes = media::default_variant_attributes();
    }
  } else {
    // Resolved ahead of the probe, so a torrent that cannot be resolved answers with its own error
    // and no probe is asked for.
    auto resolved = co_await http_torrents::resolve_stream_link(state->ops, req.hash);
    if (!resolved) co_return err(resolved.error());
    ProbeAsker asker{req.client, req.credentials};
    auto probe = co_await probe_media(state, req.hash, req.file_index, kProbeRequestWait, std::move(asker));
    if (!probe) co_return err(probe.error());
    // Checked before begin_session, so a file that cannot be remuxed does not get a session.
    if (auto codec = unsupported_hls_video_codec(*probe)) co_return err(codec_error(*codec));
    // The session starts while the player reads this playlist.
    auto begun = co_await begin_session(state, req);
    if (!begun) co_return err(to_api_error(begun.error()));
    attributes = hls_variant_attributes(*probe);
  }
  // The query comes without its question mark, which is added here; the variant URI is relative to
  // the master playlist.
  co_return playlist_response(method, media::write_master_playlist(attributes, "stream.m3u8?" + q),
                              kHlsPlaylistContentType, kHlsPlaylistCacheControl);
}

asio::awaitable<Answer> media_playlist(SharedAppState state, std::string method, media::HlsRequest req,
                                       std::string q, mux::CancelSignalPtr gone) {
  media::SharedPlan plan;
  if (method == "HEAD") {
    // A session already running answers with its own plan, the one its segments are cut by. A plan
    // loaded afresh could have other boundaries, for instance keyframe cuts in place of uniform
    // ones.
    if (auto s = co_await media::lookup_session(*state->hls->registry, media::hls_session_key(req))) {
      s->touch();
      plan = s->plan;
    } else {
      auto status = co_await http_torrents::torrent_status(state->ops, req.hash);
      if (!status) co_return err(status.error());
      auto cached = co_await lookup_cached_probe(state, req.hash, req.file_index);
      std::optional<double> duration;
      // Nanoseconds become seconds, so 5400000000000 gives 5400. Zero or less counts as unknown,
      // which leaves load_segment_plan to manage without a duration.
      if (cached && cached->DurationNS && *cached->DurationNS > 0) duration = *cached->DurationNS / 1e9;
      auto loaded = co_await load_segment_plan(state, req.hash, req.file_index, req.start, duration);
      if (!loaded) co_return err(loaded.error());
      plan = *loaded;
    }
  } else {
    auto s = co_await get_or_start_session(state, req, std::move(gone));
    if (!s) co_return err(to_api_error(s.error()));
    (*s)->touch();
    plan = (*s)->plan;
  }
  co_return playlist_response(method, media::write_media_playlist(*plan, q), kHlsPlaylistContentType,
                              kHlsPlaylistCacheControl);
}

asio::awaitable<Answer> init_segment(SharedAppState state, std::string method, media::HlsRequest req,
                                     mux::CancelSignalPtr gone) {
  auto started = co_await get_or_start_session(state, req, std::move(gone));
  if (!started) co_return err(to_api_error(started.error()));
  media::SharedSession s = *started;
  // Init bytes already in the store are answered at once; the worker start and the wait below are
  // for a store that has none yet.
  media::SharedBytes bytes = s->store.get_init();
  if (!bytes) {
    // Generation 0 means that nobody has claimed the worker start yet. A stopped session skips the
    // start.
    if (s->generation.load() == 0 && !s->stopped.load()) {
      // No worker yet: start it now at the session's start. Players ask for
      // the init segment before the first segment, so waiting here for a
      // segment request only delays the first one; a player that then asks
      // elsewhere restarts the worker there.
      std::uint64_t zero = 0;
      // Several requests can reach this point together. The exchange from 0 to 1 succeeds for one
      // of them, which starts the worker; the others go straight to the wait.
      if (s->generation.compare_exchange_strong(zero, 1)) {
        // Clamped before use because a negative value cast to unsigned would become a huge
        // position: -1 would turn into 18446744073709551615.
        const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(s->requested.load(), 0));
        auto worker = co_await media::start_remux_worker(s, state->media.ffmpeg, at, 1);
        if (!worker) {
          std::uint64_t one = 1;
          // Gives the claim back after a failed start, so a later init request can try again. The
          // exchange applies only while the generation is still 1, so a generation set by someone
          // else meanwhile is kept.
          s->generation.compare_exchange_strong(one, 0);
          co_return err(to_api_error(worker.error()));
        }
        s->signal_progress();
      }
    }
    // The request that started the worker and those that found it claimed wait here alike, with
    // init_wait as the limit. The bytes come from the wait itself, so the store is not read a
    // second time.
    auto waited = co_await media::wait_for_fragment(s, media::InitSegment{}, std::string(media::kInitLabel),
                                                    std::nullopt, state->hls->settings.init_wait);
    if (!waited) co_return err(to_api_error(waited.error()));
    bytes = *waited;
  }
  s->touch();
  co_return media_response(method, bytes, kHlsInitContentType);
}

asio::awaitable<Answer> media_segment(SharedAppState state, std::string method, media::HlsRequest req,
                                      std::int64_t n, mux::CancelSignalPtr gone) {
  auto started = co_await get_or_start_session(state, req, std::move(gone));
  if (!started) co_return err(to_api_error(started.error()));
  media::SharedSession s = *started;
  // Segment numbers count from 0, so a plan of 4 segments accepts 0 to 3. The check uses the
  // session's own plan and comes before ensure_segment, so a number outside it causes no worker
  // activity.
  if (n < 0 || n >= static_cast<std::int64_t>(s->plan->segments.size()))
    co_return err(api_not_found("Segment out of range"));
  auto ops = state->ops;
  const std::string hash = req.hash;
  // The hook captures its own copies of ops and hash, so it does not depend on this coroutine's
  // variables. When called, it cancels the prewarm of this torrent, if there is a prewarm at all.
  media::SeekHook hook = [ops, hash] {
    if (ops && ops->prewarm) ops->prewarm->cancel(hash);
  };
  auto bytes = co_await media::ensure_segment(s, n, state->media.ffmpeg, state->hls->settings, hook);
  if (!bytes) co_return err(to_api_error(bytes.error()));
  s->touch();
  // The window to keep follows the segment just asked for. Trimming comes after ensure_segment has
  // returned, when bytes already holds what the response needs.
  s->store.trim_store(n, state->hls->settings.keep_behind, media::kStoreKeepAhead);
  co_return media_response(method, *bytes, kHlsSegmentContentType);
}

}  // namespace

// Index 2, audio 0, sid "ab" and suffix "exp=1&sig=x" give "index=2&audio=0&sid=ab&exp=1&sig=x".
// An absent or empty sid or suffix adds nothing, not even a separator. The start position is not
// part of the query.
std::string hls_request_query(const media::HlsRequest& request, const std::optional<std::string>& link_suffix) {
  std::string q = "index=" + std::to_string(request.file_index) + "&audio=" + std::to_string(request.audio);
  if (request.sid && !request.sid->empty()) q += "&sid=" + *request.sid;
  if (link_suffix && !link_suffix->empty()) q += "&" + *link_suffix;
  return q;
}

namespace {

asio::awaitable<Answer> serve_resource(SharedAppState state, std::string method, std::string resource,
                                       media::HlsRequest request, std::string q, mux::CancelSignalPtr gone) {
  if (resource == "master.m3u8")
    co_return co_await master_playlist(std::move(state), std::move(method), std::move(request), std::move(q));
  if (resource == "stream.m3u8")
    co_return co_await media_playlist(std::move(state), std::move(method), std::move(request), std::move(q),
                                      std::move(gone));
  if (resource == "init.mp4")
    co_return co_await init_segment(std::move(state), std::move(method), std::move(request), std::move(gone));
  // Tried after the fixed names; a resource that does not parse as a segment name falls through to
  // the 404. One branch runs per request, so each may move the arguments away.
  if (auto n = media::parse_segment_name(resource))
    co_return co_await media_segment(std::move(state), std::move(method), std::move(request), *n, std::move(gone));
  co_return err(api_not_found("Unknown HLS resource"));
}

}  // namespace

asio::awaitable<Answer> serve_hls_resource(SharedAppState state, std::string method, std::string hash,
                                           std::string resource, media::HlsRequest request,
                                           std::optional<std::string> link_suffix, mux::CancelSignalPtr gone) {
  const TracedScope traced("hls", resource);
  // Set first because the session key and the index lookup below both read it.
  request.hash = std::move(hash);
  // Every index of a torrent of one file shares the probe and the sessions
  // of index 1, and the URIs written name index 1. A session already kept
  // under the index as given went through that rule: its segments need no
  // engine call.
  if (!state->hls->registry->find(media::hls_session_key(request)))
    request.file_index = co_await opened_file_index(state->engine, request.hash, request.file_index);
  // Built after the index is settled, so the URIs carry the index the session is kept under, and
  // before request is moved into serve_resource.
  std::string q = hls_request_query(request, link_suffix);
  Answer answer = co_await serve_resource(std::move(state), std::move(method), std::move(resource), std::move(request),
                                          std::move(q), std::move(gone));
  // Turned into a full response here so that it can carry Retry-After, which a plain ApiError
  // answer would not. The caller therefore sees a 503 as a value, not as an error.
  if (!answer && answer.error().status == 503) co_return error_response(answer.error());
  co_return answer;
}

std::string hls_client_key(const mux::Request& request) { return auth::request_client_key(request); }

// A request without a RequestCredentials extension counts as having none, the same as one whose
// value is false.
bool hls_credentials(const mux::Request& request) {
  const auto* given = request.ext.get<auth::RequestCredentials>();
  return given && given->value;
}

}  // namespace corvanta::decoder
