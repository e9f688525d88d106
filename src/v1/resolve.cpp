/*
 * Answers a paired device's query for playable sources. After authentication, torrents already
 * known to the server are matched and listed first; a search then fills the remaining places or
 * adds to items already listed. Both passes share one item list and one hash index, and the list
 * becomes the JSON answer.
 */
#include "v1/resolve.hpp"

#include <map>

#include "auth/infohash.hpp"
#include "decoder/probe/probe_lookup.hpp"
#include "http_torrents/status_assembly.hpp"
#include "lib/clock.hpp"
#include "search/fanout.hpp"
#include "v1/device_auth.hpp"
#include "v1/request_info.hpp"
#include "v1/signed_hls.hpp"
#include "v1/source_items.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {

using boost::asio::awaitable;
using nlohmann::ordered_json;

awaitable<mux::Response> v1_resolve(SharedAppState app, mux::Request req) {
  auto device = co_await authenticate_device(*app, req);
  // The refusal is already a complete response and is passed on as it is.
  if (!device) co_return std::move(device).error();
  const ResolveQuery query = parse_resolve_query(req.query());
  auto listed = co_await http_torrents::list_torrent_statuses(app->ops);
  // A failed listing leaves the search to find sources.
  std::vector<http_torrents::TorrentStatusDto> statuses;
  if (listed) statuses = std::move(*listed);

  // Whole seconds, computed once, so the signed links and the expiry text in the context agree.
  const std::int64_t exp = now_ms_saturating() / 1000 + kLinkLifetimeSecs;
  const HlsLinkSigner signer{external_origin(req, app->listen_port), app->link_signing_key, exp, device->id};
  const SourceContext ctx{query, signer, format_rfc3339_utc(exp)};

  std::vector<SourceItem> items;
  // Maps a hash to its position in items. Positions stay valid when the vector grows, which
  // pointers would not.
  std::map<std::string, std::size_t> seen;
  for (const auto& status : statuses) {
    if (items.size() >= kMaxSources) break;
    if (!title_matches(status, query)) continue;
    auto stored = build_source_item(status, ctx);
    if (!stored) continue;
    if (auto probe = co_await decoder::lookup_cached_probe(app, stored->hash, stored->file_index))
      apply_probe_meta(stored->item, *probe);
    seen[stored->hash] = items.size();
    items.push_back(std::move(stored->item));
  }

  // Without titles there is nothing to search for, so such a query is answered from the stored
  // torrents alone.
  if (items.size() < kMaxSources && !query.titles.empty()) {
    const auto hits = co_await search::search_sources(app, search_text(query));
    for (const auto& hit : hits) {
      // A full list ends the pass altogether, so later hits are neither merged nor remembered.
      if (items.size() >= kMaxSources) break;
      auto hash = hit.infoHash ? auth::canonical_infohash(*hit.infoHash) : std::nullopt;
      // The magnet link is the fallback when the hit's own hash is missing or malformed.
      if (!hash && hit.magnet) hash = auth::link_to_infohash(*hit.magnet);
      if (!hash) continue;
      // Done before the duplicate check, so a hit that is only merged still leaves its link
      // behind. A magnet is preferred over a plain link.
      if (hit.magnet || hit.link) remember_source_link(*app, *hash, hit.magnet ? *hit.magnet : *hit.link);
      if (auto it = seen.find(*hash); it != seen.end()) {
        merge_hit_into_item(items[it->second], hit);
        continue;
      }
      seen[*hash] = items.size();
      items.push_back(build_search_item(hit, *hash, ctx));
    }
  }

  // A failed listing followed by an empty search ends here too, looking the same as no match.
  if (items.empty()) co_return v1_json(404, ordered_json{{"available", false}});
  ordered_json answer;
  answer["available"] = true;
  if (!query.titles.empty()) answer["title"] = query.titles.front();
  ordered_json sources = ordered_json::array();
  for (const auto& item : items) sources.push_back(to_json(item));
  answer["sources"] = std::move(sources);
  co_return v1_json(200, answer);
}

}  // namespace corvanta::v1
