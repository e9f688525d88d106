/*
 * Checks the pure functions that decide how an indexer is addressed: which flavours to try and in
 * what order, the base URL, the search URL per flavour, and the small cache of flavours that
 * worked. No network is involved; inputs are compared with exact results.
 */
#include <gtest/gtest.h>

#include "search/flavour.hpp"

namespace corvanta::search {
namespace {

using F = Flavour;

// A kind that names a flavour, trimmed and in any case, puts it first even against the URL, as the
// "JACKETT" row shows. Any other kind, or none, leaves the choice to port or path.
TEST(SearchFlavour, CandidatesFollowTheKindElseTheUrl) {
  struct Case {
    const char* url;
    std::optional<std::string_view> kind;
    Candidates want;
  };
  const Case cases[] = {
      {"http://x", " Prowlarr ", {F::Prowlarr, F::Jackett, F::Torznab}},
      {"http://x", "torznab", {F::Torznab, F::Jackett, F::Prowlarr}},
      {"http://x/prowlarr", "JACKETT", {F::Jackett, F::Torznab, F::Prowlarr}},
      {"http://10.0.0.5:9696/1/api", "auto", {F::Torznab, F::Jackett, F::Prowlarr}},
      {"http://10.0.0.5:9117", std::nullopt, {F::Jackett, F::Prowlarr, F::Torznab}},
      {"http://10.0.0.5/api/v1/x", "other", {F::Prowlarr, F::Jackett, F::Torznab}},
      {"http://h/TorZnab/feed", "", {F::Torznab, F::Jackett, F::Prowlarr}},
  };
  for (const Case& c : cases) EXPECT_EQ(flavour_candidates(c.url, c.kind), c.want) << c.url;
}

// A missing scheme becomes http, and scheme case is normalised while path case is kept. Only the
// API tail goes: "/1/api/" leaves "/1". Blank input stays blank, and a malformed host is passed
// through.
TEST(SearchFlavour, BaseUrlDropsQueryApiPathAndDefaultPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5:9117/api/v2.0/indexers/all/results/torznab/api?t=caps", "http://10.0.0.5:9117"},
      {"http://10.0.0.5:9696/1/api/", "http://10.0.0.5:9696/1"},
      {"HTTPS://10.0.0.5:443/Prowlarr/", "https://10.0.0.5/Prowlarr"},
      {"http://h:8080/feed/torznab#frag", "http://h:8080/feed"},
      {"  http://h/sub/api/v1/search?query=x  ", "http://h/sub"},
      {"   ", ""},
      {"http://bad host/", "http://bad host"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(indexer_base_url(in), want) << in;
}

TEST(SearchFlavour, SearchUrlsEncodeTheQueryAndKey) {
  // Jackett gets the literal apikey=null when there is no key; the other two flavours leave the
  // parameter out.
  EXPECT_EQ(build_search_url(F::Jackett, "http://10.0.0.5:9117/", "a&b c", std::nullopt),
            "http://10.0.0.5:9117/api/v2.0/indexers/all/results?apikey=null&Query=a%26b%20c");
  EXPECT_EQ(build_search_url(F::Jackett, "http://h", "x", std::string(" k/+= ")),
            "http://h/api/v2.0/indexers/all/results?apikey=k%2F%2B%3D&Query=x");
  EXPECT_EQ(build_search_url(F::Prowlarr, "http://h:9696", "   ", std::nullopt),
            "http://h:9696/api/v1/search?query=&type=search");
  EXPECT_EQ(build_search_url(F::Prowlarr, "http://h:9696", "q", std::string("K")),
            "http://h:9696/api/v1/search?query=q&type=search&apikey=K");
  // A Torznab URL already ending in /api, with or without a slash, gets no second one; "/feed"
  // below has it appended.
  EXPECT_EQ(build_search_url(F::Torznab, "http://10.0.0.5:9117/api/v2.0/indexers/x/results/torznab/api/", "q",
                             std::nullopt),
            "http://10.0.0.5:9117/api/v2.0/indexers/x/results/torznab/api?t=search&q=q");
  EXPECT_EQ(build_search_url(F::Torznab, "http://10.0.0.5:8080/feed", "q", std::string("k")),
            "http://10.0.0.5:8080/feed/api?t=search&q=q&apikey=k");
  // The letter é is encoded by its two UTF-8 bytes, while ~ and ! stay as they are.
  EXPECT_EQ(build_search_url(F::Torznab, "http://h/1/api", "\xC3\xA9~!", std::nullopt),
            "http://h/1/api?t=search&q=%C3%A9~!");
}

TEST(SearchFlavour, AConfiguredQueryGetsTheSearchParametersAdded) {
  EXPECT_EQ(build_search_url(F::Torznab, "http://h/torznab/api?passkey=p", "q", std::string("k")),
            "http://h/torznab/api?passkey=p&t=search&q=q&apikey=k");
  // The base of the other flavours never keeps the configured query.
  EXPECT_EQ(build_search_url(F::Prowlarr, "http://h/api/v1?x=1", "q", std::nullopt),
            "http://h/api/v1/search?query=q&type=search");
}

TEST(SearchFlavour, CacheHoldsAtMost64AndOverwritesInPlace) {
  FlavourCache cache;
  for (int i = 0; i < 64; ++i) remember_flavour(cache, "k" + std::to_string(i), F::Jackett);
  // Overwriting a key in a full cache must not evict another entry.
  remember_flavour(cache, "k5", F::Torznab);
  EXPECT_EQ(cache.entries.size(), 64u);
  EXPECT_EQ(cached_flavour(cache, "k5"), F::Torznab);
  // The 65th key pushes one entry out; which one is left open here.
  remember_flavour(cache, "new", F::Prowlarr);
  EXPECT_EQ(cache.entries.size(), 64u);
  EXPECT_EQ(cached_flavour(cache, "new"), F::Prowlarr);
  forget_flavour(cache, "new");
  EXPECT_EQ(cached_flavour(cache, "new"), std::nullopt);
  // The key joins the base URL and the lower-cased kind, so spellings of one source share an
  // entry.
  EXPECT_EQ(flavour_cache_key("http://h/api/", "Auto"), "http://h|auto");
}

}  // namespace
}  // namespace corvanta::search
