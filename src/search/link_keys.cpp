/*
 * Rewrites keys in the links of hits in two directions. On the way out, blank_link_keys empties
 * the values of known parameters and then erases the remaining copies of the keys from
 * source_keys; on the way in, with_source_key fills the emptied values again if the link's origin
 * matches an enabled source. Both use edit_query_pairs, which leaves the rest of the link byte for
 * byte as it was. The two hooks at the end read the settings anew on each call, so a changed
 * source counts at once.
 */
#include "search/link_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "lib/percent.hpp"
#include "lib/white_space.hpp"
#include "net_guard/url.hpp"
#include "search/flavour.hpp"
#include "search/url_edit.hpp"

namespace corvanta::search {
namespace {

// Decoded before comparing, so that "API%4BEY" is recognised as "apikey".
bool named_as(std::string_view raw_name, std::span<const std::string_view> names) {
  const std::string name = ascii_lower(form_decode(raw_name));
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 3> kBlankedNames{"apikey", "jackett_apikey", "passkey"};
// Lacks "passkey": that value is emptied on the way out but not filled again, as the sources'
// apiKey is all there is to put back.
constexpr std::array<std::string_view, 2> kSourceKeyNames{"apikey", "jackett_apikey"};

// Rewrites each "name=value" pair of the query of `link` (between "?" and
// "#") with `edit`, which gets the raw name and value.
template <class Edit>
std::string edit_query_pairs(std::string_view link, Edit edit) {
  const std::size_t query = link.find('?');
  // A "?" behind the "#" belongs to the fragment, so such a link has no query. Without a "#" find
  // gives npos, the largest value, and the comparison is false.
  if (query == std::string_view::npos || query > link.find('#')) return std::string(link);
  const std::size_t end = std::min(link.find('#', query), link.size());
  std::string out(link.substr(0, query + 1));
  std::string_view rest = link.substr(query + 1, end - query - 1);
  // Splits by hand so that empty pairs and those without "=" survive. With a blanking edit
  // "?apikey=K&&x#f" becomes "?apikey=&&x#f".
  for (bool first = true;; first = false) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out.push_back('&');
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.append(pair);
    else
      out.append(pair.substr(0, eq + 1)).append(edit(pair.substr(0, eq), pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  out.append(link.substr(end));
  return out;
}

std::optional<net_guard::UrlOrigin> origin_of(std::string_view text) {
  auto url = net_guard::Url::parse(trim_white_space(text));
  if (!url) return std::nullopt;
  return net_guard::url_origin(*url);
}

std::vector<SearchSource> current_sources(const ServerConfig& config, const Db& db) {
  return list_search_sources(config, *db.current_settings());
}

}  // namespace

std::vector<std::string> source_keys(const std::vector<SearchSource>& sources) {
  std::vector<std::string> keys;
  for (const SearchSource& s : sources) {
    if (!s.apiKey) continue;
    // A key "a/b" is listed as "a/b" and "a%2Fb"; one that needs no encoding is listed once.
    for (std::string form : {*s.apiKey, percent_encode_search(*s.apiKey)})
      if (std::find(keys.begin(), keys.end(), form) == keys.end()) keys.push_back(std::move(form));
  }
  // A key inside a longer one must not leave the rest of the longer one.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return keys;
}

std::string blank_link_keys(std::string_view link, const std::vector<std::string>& keys) {
  // Goes by parameter name and so also empties keys that belong to no configured source. The loop
  // below then finds configured keys in the path or under other names; it relies on the caller
  // listing longer keys first.
  std::string out = edit_query_pairs(link, [](std::string_view name, std::string_view value) {
    return named_as(name, kBlankedNames) ? std::string_view() : value;
  });
  for (const std::string& key : keys) {
    // An empty key would be found at the same place for ever and the loop below would not end.
    if (key.empty()) continue;
    // Resumes at the place of the erased text, so a copy that directly follows is found too.
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) out.erase(at, key.size());
  }
  return out;
}

HitList hits_without_keys(HitList hits, const std::vector<std::string>& keys) {
  for (SearchReleaseHit& hit : hits) {
    if (hit.link) hit.link = blank_link_keys(*hit.link, keys);
    if (hit.magnet) hit.magnet = blank_link_keys(*hit.magnet, keys);
  }
  return hits;
}

std::string with_source_key(std::string_view link, const std::vector<SearchSource>& sources) {
  if (!is_http_url(trim_white_space(link))) return std::string(link);
  const auto origin = origin_of(link);
  if (!origin) return std::string(link);
  // `origin` is known to hold a value here, so a source whose URL does not parse compares unequal
  // and is passed over.
  for (const SearchSource& s : sources) {
    // A source the owner switched off hands its key to no fetch.
    if (!s.enabled || !s.apiKey || origin_of(with_http_scheme(trim_white_space(s.url))) != origin) continue;
    const std::string key = percent_encode_search(*s.apiKey);
    return edit_query_pairs(link, [&](std::string_view name, std::string_view value) {
      // Only empty values are filled: a link that still carries a key keeps it. The returned view
      // points into `key`, which outlives the edit.
      return value.empty() && named_as(name, kSourceKeyNames) ? std::string_view(key) : value;
    });
  }
  return std::string(link);
}

TrustedOrigins torrent_url_origins(ServerConfig config, Db db) {
  // The URL passed in is ignored, since the trusted hosts depend on the settings alone.
  return [config = std::move(config), db = std::move(db)](std::string_view) {
    return trusted_source_hosts(current_sources(config, db));
  };
}

SourceKeyFill torrent_url_keys(ServerConfig config, Db db) {
  return [config = std::move(config), db = std::move(db)](std::string_view url) {
    return with_source_key(url, current_sources(config, db));
  };
}

}  // namespace corvanta::search
