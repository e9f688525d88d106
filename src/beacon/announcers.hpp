#pragma once
// The beacon, which posts the server's URL list to the configured endpoints
// at start and then at every interval, and the pair announcer, which hands
// the public https URL once to the pair relay. Both endpoints come only from
// the configuration; every request goes through the outbound guard with a
// time limit of its own.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/watch.hpp"
#include "db/db.hpp"
#include "net_guard/http_client.hpp"

namespace corvanta::beacon {

struct AnnouncerContext {
  boost::asio::any_io_executor executor;
  // The operator named these endpoints, so they may sit on private addresses;
  // the client still speaks only http(s), resolves through its guard and
  // never follows a redirect.
  std::shared_ptr<const net_guard::HttpClient> client;
  std::chrono::milliseconds beacon_interval{300000};
  // Each beacon endpoint's limit, so that one hanging endpoint stalls no round.
  std::chrono::milliseconds request_limit{10000};
  std::chrono::milliseconds pair_request_limit{8000};
  std::chrono::milliseconds pair_first_backoff{30000};
};

// Starts the beacon for the trimmed, non-empty endpoints; nothing (no task)
// when none is left or there is no URL to send. Sending true on the returned
// handle, or dropping it, ends the beacon, a request under way included.
std::optional<async::WatchSender<bool>> spawn_beacon(const AnnouncerContext& context,
                                                     const std::vector<std::string>& endpoints,
                                                     const std::string& name,
                                                     const std::vector<std::string>& urls);

// Starts the pair announcer on the published pair URL list. It ends once the
// relay took an announcement or refused it for good (recorded under
// "pair_announced:" + relay URL in the kv store, which also keeps later
// starts from announcing again), when the stop value turns true (a request
// under way ends with it), or when the list's sender goes.
void spawn_pair_announcer(const AnnouncerContext& context, Db db, std::string relay_url,
                          async::WatchReceiver<std::vector<std::string>> published,
                          async::WatchReceiver<bool> stop);

}  // namespace corvanta::beacon
