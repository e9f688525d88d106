#include "v1/signed_hls.hpp"

#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "db/devices.hpp"
#include "decoder/hls/serve_hls.hpp"
#include "http_torrents/status_assembly.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "lib/clock.hpp"
#include "mux/error_reply.hpp"
#include "v1/hls_links.hpp"
#include "v1/source_links.hpp"

namespace corvanta::v1 {

namespace {

using boost::asio::awaitable;

constexpr std::int64_t kMetadataWaitMs = 15000;

// A named job rather than a lambda: g++ 12 mishandles lambda temporaries with
// captured strings inside co_await expressions.
struct DeviceActiveJob {
  std::string id;
  Result<bool> operator()(Db& db) const { return is_device_active(db, id); }
};

mux::Response error_answer(ApiError error) { return mux::error_reply(std::move(error)); }

// The file a non-numeric file_spec names: the status read (waiting for
// metadata), else the torrent added again from the link search found it
// under.
awaitable<Result<std::uint32_t, ApiError>> file_index_of(SharedAppState app, const std::string& hash,
                                                         const std::string& file_spec, const std::string& client) {
  // Each read ends its own wait: a shared flag would be raised by the first.
  // Named, then moved: g++ 12 destroys an aggregate temporary handed to a
  // coroutine twice.
  WaitAsker device{client, true};
  auto status = co_await http_torrents::get_torrent_status(app->ops, hash, kMetadataWaitMs, nullptr, device);
  if (!status) {
    auto link = lookup_source_link(*app, hash);
    if (!link) co_return err(std::move(status).error());
    auto added = co_await http_torrents::add_link_for(app->ops, *link, client);
    if (!added) co_return err(std::move(added).error());
    status = std::move(added);
    // A magnet added just now has no file list yet; without one the pick
    // would fall back to file 1, which in a torrent of several files may
    // be a sample or a text file.
    if (status->file_stats.empty()) {
      auto with_files = co_await http_torrents::get_torrent_status(app->ops, hash, kMetadataWaitMs, nullptr, device);
      if (with_files) status = std::move(with_files);
    }
  }
  const EpisodeSpec episode = parse_episode_spec(file_spec);
  co_return picked_file_index(pick_source_file(status->file_stats, episode.season, episode.episode));
}

}  // namespace

void remember_source_link(const AppState& app, std::string_view hash, std::string_view link) {
  if (app.source_links) app.source_links->remember(hash, link);
}

std::optional<std::string> lookup_source_link(const AppState& app, std::string_view hash) {
  if (!app.source_links) return std::nullopt;
  return app.source_links->lookup(hash);
}

awaitable<mux::Response> v1_signed_hls(SharedAppState app, std::string hash, std::string file_spec,
                                       std::string resource, std::string query, std::string method,
                                       std::string client, mux::CancelSignalPtr gone) {
  if (method != "GET" && method != "HEAD") co_return error_answer(api_error(405, "Method not allowed"));
  auto canonical = auth::canonical_infohash(hash);
  if (!canonical) co_return error_answer(api_not_found("Invalid torrent hash"));
  HlsLinkQuery q = parse_hls_query(query);
  if (!q.exp) co_return error_answer(api_error(403, "Missing signature"));
  // A link without a device (of the earlier form) is refused like a forged one.
  if (!is_link_device_id(q.device) ||
      !verify_hls_link(app->link_signing_key, hls_link_message(*canonical, q.device, file_spec), *q.exp, q.sig,
                       now_ms_saturating()))
    co_return error_answer(api_error(403, "Invalid or expired signature"));
  // Checked on every request, so a revoked device's links stop at once.
  DeviceActiveJob lookup{q.device};
  auto active = co_await run_blocking(app->db, std::move(lookup));
  if (!active) co_return error_answer(api_error(500, "Database error"));
  if (!*active) co_return error_answer(api_error(403, "Device revoked"));

  // The file comes from the signed file_spec only: an "index" in the query
  // never chooses another file.
  std::uint32_t index = 1;
  if (auto numeric = file_spec_index(file_spec)) {
    index = *numeric;
  } else {
    auto picked = co_await file_index_of(app, *canonical, file_spec, client);
    if (!picked) co_return error_answer(std::move(picked).error());
    index = *picked;
  }
  // A device's valid signed link is its credentials.
  media::HlsRequest request{*canonical, index, q.audio, q.start, q.sid, std::move(client), true};
  auto answer = co_await decoder::serve_hls_resource(app, method, *canonical, resource, std::move(request),
                                                     link_query_suffix(*q.exp, q.device, q.sig), std::move(gone));
  if (!answer) co_return error_answer(std::move(answer).error());
  co_return std::move(*answer);
}

}  // namespace corvanta::v1
