#pragma once
// One query to every enabled search source at once: per-source flavour
// detection, an 8 s bound on the whole search, hits merged by info-hash,
// ranked and cut to 200.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "async/cancel.hpp"
#include "net_guard/http_client.hpp"
#include "search/flavour.hpp"
#include "search/hit.hpp"
#include "search/sources.hpp"

namespace corvanta::search {

inline constexpr std::size_t kMaxMergedHits = 200;

struct SearchLimits {
  std::chrono::milliseconds whole{8000};
  std::chrono::milliseconds remembered{8000};
  std::chrono::milliseconds candidate{3500};
};

// What one per-source task reads; all of it is its own copy.
struct SourceTask {
  SearchSource source;
  std::string query;  // trimmed
  std::vector<net_guard::UrlOrigin> trusted;
  net_guard::NetGuard guard;
  std::shared_ptr<FlavourCache> cache;
  SearchLimits limits;
};

// The search entry point: every enabled source (or only the one whose id
// equals `source_id`, ASCII case ignored), merged and ranked hits. Never
// fails; a source that fails only adds no hits. An empty query contacts
// nobody. A raised `stop` ends the search and its transfers early.
boost::asio::awaitable<HitList> search_sources(SharedAppState app, std::string query,
                                               std::optional<std::string> source_id = std::nullopt,
                                               SearchLimits limits = {}, async::CancelToken stop = {});

// The hits of one source; `stop` ends it and its request in flight.
boost::asio::awaitable<HitList> search_one_source(SourceTask task, async::CancelToken stop);

// Merged by info-hash, sorted by compare_hits, at most 200.
HitList merge_hits(HitList hits);
// More seeders first, then larger size, then titles in byte order.
bool compare_hits(const SearchReleaseHit& a, const SearchReleaseHit& b);
void fill_missing_from(SearchReleaseHit& hit, const SearchReleaseHit& other);

}  // namespace corvanta::search
