#pragma once
// PublicUrls: the public https URLs currently published to the pair
// announcer (a watch value that wakes receivers only on a real change), the
// stop signals of the pair announcer and of the current beacon task, and the
// announce name. Created once at the end of start-up, refreshed whenever the
// TLS state changes, stopped at shutdown.
#include <utility>  // before Asio (g++ 12)

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "startup/urls/server_urls.hpp"

namespace corvanta::urls {

using UrlList = std::vector<std::string>;

// Starters of the two announcer tasks.
struct Announcers {
  // Starts a beacon for (endpoints, name, server URLs) when it has something
  // to send, and gives the sender of its stop signal.
  std::function<async::WatchSender<bool>(const std::vector<std::string>& endpoints,
                                         const std::string& name, const UrlList& urls)>
      spawn_beacon;
  // Starts the pair announcer on the published URLs; it ends when the stop
  // value turns true.
  std::function<void(async::WatchReceiver<UrlList> published, async::WatchReceiver<bool> stop,
                     const std::string& relay_url)>
      spawn_pair;
};

struct PublicUrlsOptions {
  std::vector<std::string> beacon_urls;   // as configured
  std::optional<std::string> pair_url;    // the pair relay, when configured
};

class PublicUrls {
 public:
  const std::string& name() const { return name_; }
  bool pair_configured() const { return pair_configured_; }
  bool notice_printed() const { return notice_printed_.load(); }
  // The published list; receivers are woken only when it changes.
  async::WatchReceiver<UrlList> subscribe() const { return value_.subscribe(); }
  UrlList published() const { return value_.borrow(); }
  // Whether a beacon stop sender sits in the slot (false after stop).
  bool beacon_slot_filled() const;

 private:
  friend std::shared_ptr<PublicUrls> new_public_urls(PublicUrlsOptions, std::string,
                                                     const ServerUrlSet&, Announcers);
  friend void publish_urls(PublicUrls&, const UrlList&, bool);
  friend void stop_public_urls(PublicUrls&);
  friend void restart_beacon(PublicUrls&, const UrlList&);
  PublicUrls(std::string name, PublicUrlsOptions options, Announcers announcers);

  std::string name_;
  async::WatchSender<UrlList> value_{UrlList{}};
  async::WatchSender<bool> pair_stop_{false};
  mutable std::mutex beacon_mu_;
  std::optional<async::WatchSender<bool>> beacon_stop_;
  bool pair_configured_ = false;
  std::atomic<bool> notice_printed_{false};
  PublicUrlsOptions options_;
  Announcers announcers_;
};

inline constexpr std::string_view kNotAnnouncedNotice =
    "[corvanta:pair] not announced: no public https URL (public IP unknown or no certificate "
    "yet); a LAN URL is never sent to the pair relay";

// Starts the beacon (with the set's server URLs) and, with a pair relay, the
// pair announcer; then publishes the set's pair URLs.
std::shared_ptr<PublicUrls> new_public_urls(PublicUrlsOptions options, std::string name,
                                            const ServerUrlSet& set, Announcers announcers);

// Stores `list` and wakes receivers only when it differs element by element
// from the current one; true on a change.
bool publish_url_if_changed(async::WatchSender<UrlList>& value, const UrlList& list);

// A non-empty list is published; an empty one never is: with `expected`, a
// pair relay, nothing published yet and no notice so far, the notice is
// printed once on standard error.
void publish_urls(PublicUrls& urls, const UrlList& list, bool expected);

// Under the slot's lock: stops the current beacon and starts one for `urls`;
// nothing once the slot is empty (after stop_public_urls).
void restart_beacon(PublicUrls& urls, const UrlList& server_urls);

// Signals the pair announcer, then takes the beacon's stop sender out of its
// slot and signals it. Never fails.
void stop_public_urls(PublicUrls& urls);

// Waits for the next change of the TLS state; false once its sender is gone.
using ChangeWaiter = std::function<boost::asio::awaitable<bool>()>;
// Computes a fresh URL set.
using UrlSetSource = std::function<boost::asio::awaitable<ServerUrlSet>()>;

template <class T>
ChangeWaiter watch_changes(async::WatchReceiver<T> receiver) {
  auto rx = std::make_shared<async::WatchReceiver<T>>(std::move(receiver));
  return [rx]() { return rx->changed(); };
}

// The URL refresher, detached on `ex`: after every TLS state change it
// recomputes the set, stores it in `url_value` (waking its readers),
// publishes its pair URLs and restarts the beacon with its server URLs.
void spawn_url_refresher(const boost::asio::any_io_executor& ex, ChangeWaiter tls_changed,
                         UrlSetSource compute, async::WatchSender<ServerUrlSet> url_value,
                         std::shared_ptr<PublicUrls> urls);

}  // namespace corvanta::urls
