/*
 * Runs one coroutine per chosen source, gathers what they find under a shared time limit and
 * merges it into one ranked list. A source tries its remembered flavour first, then the candidates
 * in turn, until an answer parses or access is refused. Finished tasks hand their hits to a shared
 * Collected, which is closed before merging so that stragglers cannot add to it. A time-out
 * therefore still returns the hits of the sources that were done.
 */
#include "search/fanout.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <map>
#include <mutex>

#include "async/task_set.hpp"
#include "async/timeout.hpp"
#include "lib/white_space.hpp"
#include "net_guard/fetch.hpp"
#include "search/parse.hpp"

namespace corvanta::search {
namespace {

using boost::asio::awaitable;

// Hits of the tasks that finished in time, in the order they finished.
struct Collected {
  std::mutex mu;
  bool closed = false;
  HitList hits;

  void add(HitList more) {
    std::lock_guard lock(mu);
    if (closed) return;
    std::move(more.begin(), more.end(), std::back_inserter(hits));
  }
  // Closing and taking the hits happen under one lock, so a late add either lands before the move
  // or is dropped, never written into the moved-from list.
  HitList close() {
    std::lock_guard lock(mu);
    closed = true;
    return std::move(hits);
  }
};

// Hits ends the source's search even when the list is empty; GiveUp ends it with nothing; Next
// moves on to another flavour.
enum class Outcome { Hits, GiveUp, Next };

struct Attempt {
  Outcome outcome = Outcome::Next;
  HitList hits;
  bool parse_failed = false;
};

awaitable<Attempt> try_flavour(const SourceTask& task, Flavour flavour, std::chrono::milliseconds timeout,
                               async::CancelToken stop) {
  // The URL carries the key: it goes to the guard and nowhere else.
  std::string url = build_search_url(flavour, task.source.url, task.query, task.source.apiKey);
  auto fetched = co_await net_guard::fetch_indexer(task.guard, timeout, std::move(url), task.trusted, stop);
  Attempt out;
  if (!fetched) co_return out;
  const std::uint16_t status = fetched->status;
  // These two end the search of this source, since the other flavours would be tried with the same
  // key.
  if (status == 401 || status == 403) {
    out.outcome = Outcome::GiveUp;
    co_return out;
  }
  if (status < 200 || status > 299) co_return out;
  auto parsed = parse_indexer_response(flavour, fetched->body);
  if (!parsed) {
    // Told apart from a failed fetch: only an answer that does not parse makes the caller forget a
    // remembered flavour.
    out.parse_failed = true;
    co_return out;
  }
  out.outcome = Outcome::Hits;
  out.hits = std::move(*parsed);
  co_return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

awaitable<HitList> search_one_source(SourceTask task, async::CancelToken stop) {
  const std::string base = indexer_base_url(task.source.url);
  if (base.empty()) co_return HitList{};
  // Sources with the same base address and kind share one remembered flavour, whatever their key.
  const std::string key = base + "|" + ascii_lower(task.source.kind);
  if (auto remembered = cached_flavour(*task.cache, key)) {
    if (stop.cancelled()) co_return HitList{};
    Attempt a = co_await try_flavour(task, *remembered, task.limits.remembered, stop);
    if (a.outcome == Outcome::Hits) co_return std::move(a.hits);
    if (a.outcome == Outcome::GiveUp) co_return HitList{};
    // A time-out or a 500 keeps the remembered flavour, as it says nothing about the format; the
    // candidates are tried either way.
    if (a.parse_failed) forget_flavour(*task.cache, key);
  }
  for (Flavour candidate : flavour_candidates(task.source.url, task.source.kind)) {
    if (stop.cancelled()) co_return HitList{};
    Attempt a = co_await try_flavour(task, candidate, task.limits.candidate, stop);
    if (a.outcome == Outcome::GiveUp) co_return HitList{};
    if (a.outcome == Outcome::Hits) {
      remember_flavour(*task.cache, key, candidate);
      co_return std::move(a.hits);
    }
  }
  co_return HitList{};
}

awaitable<HitList> search_sources(SharedAppState app, std::string query, std::optional<std::string> source_id,
                                  SearchLimits limits, async::CancelToken stop) {
  const std::string q(trim_white_space(query));
  if (q.empty() || !app || !app->http) co_return HitList{};
  const auto settings = app->db.current_settings();
  const std::vector<SearchSource> sources = list_search_sources(app->config, *settings);
  const std::vector<net_guard::UrlOrigin> trusted = trusted_source_hosts(sources);
  std::optional<std::string> only;
  if (source_id && !trim_white_space(*source_id).empty()) only = std::string(trim_white_space(*source_id));

  auto ex = co_await boost::asio::this_coro::executor;
  auto collected = std::make_shared<Collected>();
  async::TaskSet tasks;
  std::size_t started = 0;
  for (const SearchSource& source : sources) {
    if (!source.enabled || (only && !ascii_iequals(source.id, *only))) continue;
    // The task and collected are shared with the coroutine because it may outlive this function
    // after a time-out.
    auto task = std::make_shared<const SourceTask>(SourceTask{source, q, trusted, *app->http, app->flavours, limits});
    tasks.spawn(ex, [task, collected](async::CancelToken stop) -> awaitable<void> {
      HitList hits = co_await search_one_source(*task, stop);
      collected->add(std::move(hits));
    });
    ++started;
  }
  if (started == 0) co_return HitList{};
  // A caller that goes away ends the search as the time limit does.
  async::CancelRegistration caller_gone = stop.on_cancel([tasks] { tasks.stop_all(); });

  auto wait_all = [tasks](async::CancelToken) -> awaitable<bool> {
    co_await tasks.join_all();
    co_return true;
  };
  auto finished = co_await async::with_timeout(limits.whole, std::move(wait_all));
  // Sources still working are told to stop, and their transfers with them;
  // whatever they find later is dropped.
  if (!finished) tasks.stop_all();
  co_return merge_hits(collected->close());
}

// Title, seeders and info-hash are left alone; a size of 0 counts as unknown.
void fill_missing_from(SearchReleaseHit& hit, const SearchReleaseHit& other) {
  if (!hit.magnet) hit.magnet = other.magnet;
  if (!hit.link) hit.link = other.link;
  if (!hit.tracker) hit.tracker = other.tracker;
  if (!hit.dynamicRange) hit.dynamicRange = other.dynamicRange;
  if (!hit.voices) hit.voices = other.voices;
  if (!hit.quality) hit.quality = other.quality;
  if (hit.size == 0 && other.size != 0) hit.size = other.size;
}

// Size matters only between equal seeders: 9 seeders at 1 GB go before 5 at 8 GB.
bool compare_hits(const SearchReleaseHit& a, const SearchReleaseHit& b) {
  if (a.seeders != b.seeders) return a.seeders > b.seeders;
  if (a.size != b.size) return a.size > b.size;
  return a.title < b.title;
}

HitList merge_hits(HitList hits) {
  std::map<std::string, SearchReleaseHit> held;
  HitList unmerged;
  for (SearchReleaseHit& hit : hits) {
    // The link is consulted only when the magnet yields no hash; a hit with neither cannot be
    // matched with others and is listed on its own.
    if (!hit.infoHash) hit.infoHash = extract_info_hash(hit.magnet);
    if (!hit.infoHash) hit.infoHash = extract_info_hash(hit.link);
    if (!hit.infoHash) {
      unmerged.push_back(std::move(hit));
      continue;
    }
    const std::string key = ascii_lower(*hit.infoHash);
    hit.infoHash = key;
    auto it = held.find(key);
    if (it == held.end()) {
      held.emplace(key, std::move(hit));
      continue;
    }
    SearchReleaseHit& kept = it->second;
    const bool replace = hit.seeders > kept.seeders || (!kept.magnet && hit.magnet);
    if (replace) {
      // Gaps are filled before the move, while the held hit is still intact: a new hit with 9
      // seeders and no magnet replaces one with 5 and takes over its magnet.
      fill_missing_from(hit, kept);
      kept = std::move(hit);
    } else {
      fill_missing_from(kept, hit);
    }
  }
  HitList out;
  out.reserve(held.size() + unmerged.size());
  for (auto& [key, hit] : held) out.push_back(std::move(hit));
  std::move(unmerged.begin(), unmerged.end(), std::back_inserter(out));
  std::stable_sort(out.begin(), out.end(), compare_hits);
  // Cut after sorting, so the lowest-ranked go: of 230 hits the last 30 are dropped.
  if (out.size() > kMaxMergedHits) out.resize(kMaxMergedHits);
  return out;
}

}  // namespace corvanta::search
