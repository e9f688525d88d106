#pragma once
// Indexer API flavours: which to try for a source and in which order, the
// base URL of a source, the search request URL of each flavour, and the
// flavour remembered per source.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net_guard/flavour_cache.hpp"

namespace corvanta::search {

enum class Flavour : std::uint8_t { Jackett = 0, Prowlarr = 1, Torznab = 2 };

using FlavourCache = net_guard::FlavourCache<Flavour>;
inline constexpr std::size_t kFlavourCacheLimit = 64;

using Candidates = std::array<Flavour, 3>;

Candidates flavour_candidates(std::string_view url, std::optional<std::string_view> kind);

// The source URL without query, fragment, API path and trailing slashes;
// empty for a blank text. An unparsable URL comes back in its trimmed,
// scheme-prefixed form.
std::string indexer_base_url(std::string_view url);

// The search request URL of a flavour; carries the key, so it is never
// logged or shown.
std::string build_search_url(Flavour flavour, std::string_view url, std::string_view query,
                             const std::optional<std::string>& key);

// The query and key encoding of search URLs.
std::string percent_encode_search(std::string_view text);

// base URL + "|" + lower-case kind.
std::string flavour_cache_key(std::string_view url, std::string_view kind);

std::optional<Flavour> cached_flavour(FlavourCache& cache, const std::string& key);
void remember_flavour(FlavourCache& cache, const std::string& key, Flavour flavour);
void forget_flavour(FlavourCache& cache, const std::string& key);

}  // namespace corvanta::search
