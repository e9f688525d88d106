/*
 * Works out how to talk to a configured indexer: which API flavours to try and in what order, the
 * address reduced to its base, the search request for one flavour, and a small memory of the
 * flavour found for a source. indexer_base_url is the common step: request URLs and cache keys
 * both start from it, so spellings of an address that reduce to the same base share one cache
 * entry. The cache functions work on a cache the caller owns and hold its mutex for their whole
 * body.
 */
#include "search/flavour.hpp"

#include <mutex>
#include <vector>

#include "lib/white_space.hpp"
#include "search/url_edit.hpp"

namespace corvanta::search {
namespace {

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// "&", "=", "+", "#" and "%" are outside this set, so an encoded query or key cannot end its pair
// or start a new one.
bool passes_unencoded(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case '-': case '.': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// Cuts the path at the first API marker found, then drops a trailing "/api"
// or "/torznab".
std::string cut_api_path(std::string path) {
  path = strip_trailing_slashes(std::move(path));
  // List order decides, not position in the path. The v2.0 markers stand before "/torznab/api" so
  // that "/jackett/api/v2.0/indexers/all/results/torznab/api" is cut to "/jackett" and not just
  // before "/torznab/api".
  static constexpr std::array<std::string_view, 7> markers{
      "/api/v2.0/indexers", "/api/v2.0", "/api/v1/search", "/api/v1/indexer",
      "/api/v1",            "/torznab/api", "/api/torznab"};
  // Markers are looked for in a lower-cased copy and the offset is applied to the path itself, so
  // the part that is kept retains its case.
  const std::string lower = ascii_lower(path);
  for (std::string_view marker : markers) {
    const auto at = lower.find(marker);
    if (at != std::string::npos) {
      path.resize(at);
      break;
    }
  }
  // Lowered again because the path may have been cut above. This catches addresses without a
  // marker: "/1/api" becomes "/1".
  const std::string cut = ascii_lower(path);
  if (ends_with(cut, "/api"))
    path.resize(path.size() - 4);
  else if (ends_with(cut, "/torznab"))
    path.resize(path.size() - 8);
  return strip_trailing_slashes(std::move(path));
}

// Adds the pairs to the address's query through the URL API: "&" after a
// query it has already, "?" otherwise. The pairs are kept as encoded here
// (the URL API would rewrite their escapes in lower case). An address that
// does not parse (the guard refuses it later) gets them by plain text.
std::string with_query(const std::string& address, const std::vector<std::string>& pairs) {
  std::string joined;
  for (const std::string& pair : pairs) joined += (joined.empty() ? "" : "&") + pair;
  auto url = EditableUrl::parse_any_scheme(address);
  if (!url) return address + (address.find('?') == std::string::npos ? "?" : "&") + joined;
  // Read before the next line clears it, otherwise the query of the configured address would be
  // lost.
  const std::optional<std::string> existing = url->query();
  url->clear_query_and_fragment();
  return url->text() + "?" + (existing && !existing->empty() ? *existing + "&" : "") + joined;
}

}  // namespace

// The configured kind wins over anything in the address; an unknown or missing kind falls back to
// guessing from the URL. Every result names all three flavours, so a wrong guess costs extra
// attempts but rules nothing out.
Candidates flavour_candidates(std::string_view url, std::optional<std::string_view> kind) {
  const std::string k = ascii_lower(trim_white_space(kind.value_or("")));
  constexpr Candidates prowlarr_first{Flavour::Prowlarr, Flavour::Jackett, Flavour::Torznab};
  constexpr Candidates torznab_first{Flavour::Torznab, Flavour::Jackett, Flavour::Prowlarr};
  if (k == "prowlarr") return prowlarr_first;
  if (k == "torznab") return torznab_first;
  if (k == "jackett") return {Flavour::Jackett, Flavour::Torznab, Flavour::Prowlarr};
  const std::string u = ascii_lower(url);
  if (u.find("prowlarr") != std::string::npos || u.find("/api/v1") != std::string::npos) return prowlarr_first;
  if (u.find("torznab") != std::string::npos || ends_with(u, "/api")) return torznab_first;
  return {Flavour::Jackett, Flavour::Prowlarr, Flavour::Torznab};
}

std::string indexer_base_url(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  const std::string prefixed = with_http_scheme(trimmed);
  auto url = EditableUrl::parse_any_scheme(prefixed);
  if (!url) return strip_trailing_slashes(prefixed);
  url->clear_query_and_fragment();
  url->set_path(cut_api_path(url->path()));
  return strip_trailing_slashes(url->text());
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9" and a space "%20", not "+". The loop
// variable is unsigned to keep c >> 4 within the 16 digits.
std::string percent_encode_search(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (passes_unencoded(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string build_search_url(Flavour flavour, std::string_view url, std::string_view query,
                             const std::optional<std::string>& key) {
  const std::string base = indexer_base_url(url);
  const std::string q = percent_encode_search(trim_white_space(query));
  std::optional<std::string> k;
  if (key) {
    const std::string_view trimmed = trim_white_space(*key);
    // A blank key counts as no key at all.
    if (!trimmed.empty()) k = percent_encode_search(trimmed);
  }
  switch (flavour) {
    case Flavour::Jackett:
      // Without a key Jackett still gets the parameter, as "apikey=null"; the other two flavours
      // leave it out.
      return with_query(base + "/api/v2.0/indexers/all/results", {"apikey=" + k.value_or("null"), "Query=" + q});
    case Flavour::Prowlarr: {
      std::vector<std::string> pairs{"query=" + q, "type=search"};
      if (k) pairs.push_back("apikey=" + *k);
      return with_query(base + "/api/v1/search", pairs);
    }
    case Flavour::Torznab: {
      const std::string t = strip_trailing_slashes(std::string(trim_white_space(url)));
      // An address that already names a Torznab endpoint must not go through the base URL, which
      // would cut away the part of the path that selects the indexer. Otherwise "/api" is added to
      // the base.
      const std::string lower = ascii_lower(t);
      // The configured address is used as it is, with any query it has.
      const std::string address =
          ends_with(lower, "/api") || lower.find("/torznab/api") != std::string::npos ? with_http_scheme(t)
                                                                                       : base + "/api";
      std::vector<std::string> pairs{"t=search", "q=" + q};
      if (k) pairs.push_back("apikey=" + *k);
      return with_query(address, pairs);
    }
  }
  return {};
}

std::string flavour_cache_key(std::string_view url, std::string_view kind) {
  return indexer_base_url(url) + "|" + ascii_lower(kind);
}

// The flavour is returned by value, so the caller can use it after the lock is released.
std::optional<Flavour> cached_flavour(FlavourCache& cache, const std::string& key) {
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

void remember_flavour(FlavourCache& cache, const std::string& key, Flavour flavour) {
  std::lock_guard lock(cache.mutex);
  // Only a new key in a full cache pushes an entry out, whichever the container lists first;
  // updating a known key evicts nothing.
  if (cache.entries.size() >= kFlavourCacheLimit && !cache.entries.contains(key))
    cache.entries.erase(cache.entries.begin());
  cache.entries[key] = flavour;
}

void forget_flavour(FlavourCache& cache, const std::string& key) {
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(key);
}

}  // namespace corvanta::search
