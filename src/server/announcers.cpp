/*
 * Builds the two callbacks through which the URL publication starts its beacon and its pair
 * announcer. Both capture their own copy of one context, holding the executor, HTTP client and
 * intervals, so they stay usable after this function has returned.
 */
#include "server/announcers.hpp"

#include "beacon/announcers.hpp"

namespace corvanta::server {

urls::Announcers announcers_for(const SharedAppState& app, const boost::asio::any_io_executor& runtime) {
  beacon::AnnouncerContext context;
  context.executor = runtime;
  // Beacon endpoints and the relay are the operator's own configuration.
  if (app && app->http) context.client = app->http->clients[1];
  context.beacon_interval = std::chrono::seconds(app->config.beacon_interval_s);
  context.pair_first_backoff = std::chrono::seconds(app->config.pair_retry_s);

  urls::Announcers out;
  out.spawn_beacon = [context](const std::vector<std::string>& endpoints, const std::string& name,
                               const urls::UrlList& server_urls) {
    // Starting a beacon may yield no handle, and the caller expects one either way.
    if (auto stop = beacon::spawn_beacon(context, endpoints, name, server_urls)) return std::move(*stop);
    // No beacon runs; a stop handle still fills the slot.
    return async::WatchSender<bool>(false);
  };
  // The database handle is captured next to the context because only the pair announcer takes it.
  out.spawn_pair = [context, db = app->db](async::WatchReceiver<urls::UrlList> published,
                                           async::WatchReceiver<bool> stop, const std::string& relay_url) {
    beacon::spawn_pair_announcer(context, db, relay_url, std::move(published), std::move(stop));
  };
  return out;
}

}  // namespace corvanta::server
