/*
 * Runs two background coroutines that post JSON about this server: a beacon that repeats until
 * stopped, and a pair announcer that retries until the relay takes the URL list or refuses it for
 * good. Each turns its watched stop value into a cancel token through watch_stop, and that token
 * ends sleeps and requests alike. Both build their requests with json_post and send them through
 * the shared client. The pair side reads the kv store before it posts and writes the outcome there
 * afterwards, and that record decides whether a later start announces again.
 */
#include "beacon/announcers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <cstdio>

#include "async/cancel.hpp"
#include "async/task_set.hpp"
#include "async/timeout.hpp"
#include "beacon/announcements.hpp"
#include "db/blocking.hpp"
#include "db/kv.hpp"
#include "lib/white_space.hpp"
#include "mux/response_head.hpp"

namespace corvanta::beacon {

namespace asio = boost::asio;
using UrlList = std::vector<std::string>;

namespace {

// The newline is joined on first so that the whole line goes out in one fputs and output from
// another thread does not land between text and line end.
void print_line(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Raises `stopped` once the stop value is true or its sender is gone.
// Arguments of co_await are named locals throughout: g++ 12 destroys some
// temporaries there twice.
asio::awaitable<void> watch_stop(async::WatchReceiver<bool> stop, async::CancelSignal stopped) {
  const async::CancelToken token = stopped.token();
  // The current value is looked at before the first wait, so a stop sent before this coroutine got
  // to run is still seen.
  while (!stop.borrow_and_update()) {
    const bool more = co_await stop.changed(token);
    if (!more) break;
  }
  stopped.cancel();
}

// The limit and the stop token both travel inside the request, so whichever comes first ends it
// and callers need no timer of their own.
net_guard::HttpRequest json_post(const net_guard::Url& url, std::string body, std::chrono::milliseconds limit,
                                 async::CancelToken stopped) {
  net_guard::HttpRequest request;
  request.cancel = std::move(stopped);
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = limit;
  request.body_limit = 64 * 1024;  // the answer is never used
  request.kind = net_guard::TransferKind::Announce;
  return request;
}

// One post of a beacon round, run as its own task. It owns a share of the client and its own
// request, so it depends on nothing in the loop's frame while it is suspended.
struct BeaconPost {
  std::shared_ptr<const net_guard::HttpClient> client;
  net_guard::HttpRequest request;
  asio::awaitable<void> operator()(async::CancelToken) const {
    // The call operator is const and send takes the request by move, so a copy is given away; the
    // member stays intact for the cancel check below.
    net_guard::HttpRequest copy = request;
    auto sent = co_await client->send(std::move(copy));
    // The status is not examined: the endpoint's answer changes nothing here.
    // A request ended by the stop is no failure worth a line.
    if (!sent && !request.cancel.cancelled()) print_line("[corvanta:beacon] announcement failed: " + sent.error().message);
  }
};

// The parameters are taken by value because the coroutine is detached and outlives the call that
// started it. The body is built once by the caller, so each round sends the same URLs.
asio::awaitable<void> beacon_loop(AnnouncerContext context, std::vector<net_guard::Url> endpoints,
                                  std::string body, async::WatchReceiver<bool> stop) {
  async::CancelSignal stopped;
  asio::co_spawn(context.executor, watch_stop(std::move(stop), stopped), asio::detached);
  const async::CancelToken token = stopped.token();
  const std::chrono::steady_clock::duration interval = context.beacon_interval;
  for (;;) {
    if (stopped.cancelled()) co_return;
    // All endpoints at once: one that hangs holds up no other, and each
    // request ends at its own limit.
    async::TaskSet posts;
    for (const auto& url : endpoints) {
      BeaconPost post{context.client, json_post(url, body, context.request_limit, token)};
      posts.spawn(context.executor, std::move(post));
    }
    // Waiting for the whole round keeps rounds from overlapping. The interval therefore counts
    // from the end of a round: with the defaults of 300 s and a 10 s request limit, two rounds
    // start up to about 310 s apart.
    co_await posts.join_all();
    const bool slept = co_await async::sleep_for(interval, token);
    if (!slept) co_return;
  }
}

// Database work for run_blocking. The key is held by value, so the job does not refer back to the
// coroutine that queued it.
struct KvGet {
  std::string key;
  Result<std::optional<std::string>> operator()(Db& db) const { return kv_get(db, key); }
};
struct KvSet {
  std::string key, value;
  Status<> operator()(Db& db) const { return kv_set(db, key, value); }
};

// Rounds down: 30000 ms gives "30s" and 1500 ms gives "1s".
std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// One announcement: none when the relay took it, else the failure message.
asio::awaitable<std::optional<std::string>> announce_once(const AnnouncerContext& context,
                                                          const net_guard::Url& relay,
                                                          const UrlList& pair_urls,
                                                          async::CancelToken stopped) {
  net_guard::HttpRequest request =
      json_post(relay, pair_announcement(pair_urls), context.pair_request_limit, std::move(stopped));
  auto sent = co_await context.client->send(std::move(request));
  if (!sent) co_return "pair relay request failed: " + sent.error().message;
  std::uint16_t status = sent->status;
  if (status >= 200 && status <= 299) co_return std::nullopt;
  std::string code = std::to_string(status);
  if (auto phrase = mux::reason_phrase(status); !phrase.empty()) code += " " + std::string(phrase);
  // pair_rejection_status reads the status back out of this text, so the words "rejected
  // announcement (" and the number right after them must stay in step with that parser. Transport
  // failures use other wording and carry no status.
  co_return "pair relay rejected announcement (" + code + ")";
}

// Each pass takes the newest published list, checks the kv record, posts once, and then either
// records an outcome and ends or sleeps and starts over. A list that changed during the sleep is
// thus the one sent next.
asio::awaitable<void> pair_announce_loop(AnnouncerContext context, Db db, std::string relay_url,
                                         async::WatchReceiver<UrlList> published,
                                         async::WatchReceiver<bool> stop) {
  async::CancelSignal stopped;
  asio::co_spawn(context.executor, watch_stop(std::move(stop), stopped), asio::detached);
  const async::CancelToken token = stopped.token();
  const std::string relay_text = std::string(trim_white_space(relay_url));
  auto backoff = context.pair_first_backoff;
  for (;;) {
    // The borrow is a copy: nothing is held across a wait.
    UrlList list = published.borrow_and_update();
    // An empty list means there is nothing to announce yet, so the loop waits for a change instead
    // of ending.
    while (list.empty()) {
      if (stopped.cancelled()) co_return;
      const bool more = co_await published.changed(token);
      if (!more) co_return;
      list = published.borrow_and_update();
    }
    if (stopped.cancelled() || relay_text.empty() || list.front().empty()) co_return;
    auto relay = net_guard::Url::parse(relay_text);
    if (!relay) {
      print_line("[corvanta:pair] pair relay URL is not usable: " + relay.error());
      co_return;
    }
    // The key uses the trimmed address, so white space around the configured value does not make
    // the same relay look new.
    const std::string key = "pair_announced:" + relay_text;
    KvGet get{key};
    auto recorded = co_await run_blocking(db, std::move(get));
    // Any recorded value ends the announcer, whether it notes an acceptance or a refusal. A failed
    // read does not count as a record, and the announcement goes ahead.
    if (recorded && *recorded) co_return;

    const net_guard::Url relay_url_parsed = *relay;
    auto failure = co_await announce_once(context, relay_url_parsed, list, token);
    // Must come before the result is looked at: a request cut off by the stop would otherwise be
    // reported as a relay failure and scheduled for a retry.
    if (stopped.cancelled()) co_return;
    if (!failure) {
      KvSet taken{key, list.front()};
      (void)co_await run_blocking(db, std::move(taken));
      co_return;
    }
    PairRejection rejection = pair_rejection_status(*failure);
    if (rejection.final) {
      // Reading the status here relies on final being set only together with a parsed status. The
      // "refused" prefix tells this record from an accepted one, which holds the bare URL.
      KvSet refused{key, "refused " + std::to_string(*rejection.status) + ": " + list.front()};
      (void)co_await run_blocking(db, std::move(refused));
      print_line("[corvanta:pair] " + *failure + "; the relay will not take it, not retried");
      co_return;
    }
    print_line("[corvanta:pair] " + *failure + "; retry in " + whole_seconds(backoff));
    const std::chrono::steady_clock::duration wait = backoff;
    const bool slept = co_await async::sleep_for(wait, token);
    if (!slept) co_return;
    // The cap is applied after doubling, so the default first wait of 30 s is followed by 60, 120,
    // 240, 480 and then 600 s for each later retry.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(600000));
  }
}

}  // namespace

std::optional<async::WatchSender<bool>> spawn_beacon(const AnnouncerContext& context,
                                                     const std::vector<std::string>& endpoints,
                                                     const std::string& name, const UrlList& urls) {
  std::vector<net_guard::Url> targets;
  for (const auto& endpoint : endpoints) {
    std::string text(trim_white_space(endpoint));
    if (text.empty()) continue;
    auto url = net_guard::Url::parse(text);
    // An unusable endpoint costs only itself; the remaining ones are still announced to.
    if (!url) {
      print_line("[corvanta:beacon] endpoint skipped: " + url.error());
      continue;
    }
    targets.push_back(std::move(*url));
  }
  if (targets.empty() || urls.empty() || !context.client) return std::nullopt;
  // The receiver is subscribed before the sender is handed back, so the loop is already tied to
  // the handle when the caller gets it.
  async::WatchSender<bool> stop(false);
  asio::co_spawn(context.executor,
                 beacon_loop(context, std::move(targets), beacon_announcement(name, urls), stop.subscribe()),
                 asio::detached);
  return stop;
}

void spawn_pair_announcer(const AnnouncerContext& context, Db db, std::string relay_url,
                          async::WatchReceiver<UrlList> published, async::WatchReceiver<bool> stop) {
  // Only a missing client is caught here; an empty or unusable relay address is dealt with inside
  // the loop, once a URL list has arrived.
  if (!context.client) return;
  asio::co_spawn(context.executor,
                 pair_announce_loop(context, std::move(db), std::move(relay_url), std::move(published),
                                    std::move(stop)),
                 asio::detached);
}

}  // namespace corvanta::beacon
