/*
 * Keeps the announced URLs in step with the server's TLS state. PublicUrls holds a watch value for
 * the pair announcer and a stop sender for the current beacon; the refresher recomputes the URL
 * set on each change and passes it to both. beacon_mu_ guards the beacon slot, which refreshing
 * and stopping both touch.
 */
#include "startup/urls/public_urls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>

namespace corvanta::urls {

namespace asio = boost::asio;

namespace {

async::WatchSender<bool> start_beacon(const PublicUrlsOptions& options, const Announcers& a,
                                      const std::string& name, const UrlList& server_urls) {
  if (a.spawn_beacon) return a.spawn_beacon(options.beacon_urls, name, server_urls);
  // No beacon can run; its stop signal still fills the slot, so stopping
  // and refreshing behave alike.
  return async::WatchSender<bool>(false);
}

// Runs until tls_changed yields false. Each round finishes before the next wait, so readers of
// url_value get the new set before the announcers do.
asio::awaitable<void> url_refresher(ChangeWaiter tls_changed, UrlSetSource compute,
                                    async::WatchSender<ServerUrlSet> url_value,
                                    std::shared_ptr<PublicUrls> urls) {
  while (co_await tls_changed()) {
    ServerUrlSet set = co_await compute();
    url_value.send(set);
    publish_urls(*urls, set.pair_urls, set.public_address_expected);
    restart_beacon(*urls, set.urls);
  }
}

}  // namespace

PublicUrls::PublicUrls(std::string name, PublicUrlsOptions options, Announcers announcers)
    : name_(std::move(name)), options_(std::move(options)), announcers_(std::move(announcers)) {}

bool PublicUrls::beacon_slot_filled() const {
  std::lock_guard lock(beacon_mu_);
  return beacon_stop_.has_value();
}

std::shared_ptr<PublicUrls> new_public_urls(PublicUrlsOptions options, std::string name,
                                            const ServerUrlSet& set, Announcers announcers) {
  std::shared_ptr<PublicUrls> urls(
      new PublicUrls(std::move(name), std::move(options), std::move(announcers)));
  urls->beacon_stop_ =
      start_beacon(urls->options_, urls->announcers_, urls->name_, set.urls);
  if (urls->options_.pair_url) {
    if (urls->announcers_.spawn_pair)
      urls->announcers_.spawn_pair(urls->value_.subscribe(), urls->pair_stop_.subscribe(),
                                   *urls->options_.pair_url);
    // Set before the first publish_urls call below, which reads it to decide on the notice.
    urls->pair_configured_ = true;
  }
  publish_urls(*urls, set.pair_urls, set.public_address_expected);
  return urls;
}

bool publish_url_if_changed(async::WatchSender<UrlList>& value, const UrlList& list) {
  return value.send_if_changed(list);
}

// An empty list never replaces a published one: after {A}, an empty list leaves {A} in place and
// prints nothing.
void publish_urls(PublicUrls& urls, const UrlList& list, bool expected) {
  if (!list.empty()) {
    publish_url_if_changed(urls.value_, list);
    return;
  }
  // The notice is for a public address that was expected, with a pair URL configured, when no URL
  // has been published so far.
  if (!expected || !urls.pair_configured_ || !urls.value_.borrow().empty()) return;
  // The exchange lets one caller through, so repeated refreshes print the notice once per
  // PublicUrls.
  if (urls.notice_printed_.exchange(true)) return;
  std::string line = std::string(kNotAnnouncedNotice) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void restart_beacon(PublicUrls& urls, const UrlList& server_urls) {
  std::lock_guard lock(urls.beacon_mu_);
  // An empty slot means stop_public_urls has run; a late refresh must not start a beacon that
  // nobody would stop.
  if (!urls.beacon_stop_) return;
  // The old beacon is told to stop before its sender is replaced, since afterwards nothing here
  // could reach it.
  urls.beacon_stop_->send(true);
  urls.beacon_stop_ = start_beacon(urls.options_, urls.announcers_, urls.name_, server_urls);
}

void stop_public_urls(PublicUrls& urls) {
  urls.pair_stop_.send(true);
  std::optional<async::WatchSender<bool>> beacon;
  {
    std::lock_guard lock(urls.beacon_mu_);
    // Emptying the slot under the lock makes a later restart_beacon do nothing, and a second stop
    // finds no beacon to signal. The signal itself is sent after the lock is released.
    beacon.swap(urls.beacon_stop_);
  }
  if (beacon) beacon->send(true);
}

void spawn_url_refresher(const asio::any_io_executor& ex, ChangeWaiter tls_changed,
                         UrlSetSource compute, async::WatchSender<ServerUrlSet> url_value,
                         std::shared_ptr<PublicUrls> urls) {
  asio::co_spawn(ex,
                 url_refresher(std::move(tls_changed), std::move(compute), std::move(url_value),
                               std::move(urls)),
                 [](std::exception_ptr ep) {
                   if (!ep) return;
                   try {
                     std::rethrow_exception(ep);
                   } catch (const std::exception& e) {
                     std::fprintf(stderr, "[corvanta] url refresher stopped: %s\n", e.what());
                   } catch (...) {
                   }
                 });
}

}  // namespace corvanta::urls
