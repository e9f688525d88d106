#pragma once
// Indexer keys inside the links of search hits. Jackett and Prowlarr put
// their key into every download link, and a Prowlarr key is full control of
// Prowlarr: links handed to anyone but the owner carry no key, and a blanked
// link that comes back in an add gets its source's key again before the
// server fetches it.
#include <string>
#include <string_view>
#include <vector>

#include "app_state/torrent_ops_state.hpp"
#include "config/server_config.hpp"
#include "db/db.hpp"
#include "search/hit.hpp"
#include "search/sources.hpp"

namespace corvanta::search {

// The key of every configured source, enabled or not, as it is and as
// search URLs encode it; no blank entries.
std::vector<std::string> source_keys(const std::vector<SearchSource>& sources);

// `link` with the values of the query parameters apikey, jackett_apikey and
// passkey emptied (names compared ASCII case-insensitively after decoding)
// and every occurrence of each of `keys` removed, wherever it stands.
std::string blank_link_keys(std::string_view link, const std::vector<std::string>& keys);

// blank_link_keys on the link and the magnet of every hit.
HitList hits_without_keys(HitList hits, const std::vector<std::string>& keys);

// When `link` is an http or https URL at the origin of an enabled source
// with a key, every empty apikey or jackett_apikey value of its query gets
// that key (the first such source's); any other link comes back unchanged.
std::string with_source_key(std::string_view link, const std::vector<SearchSource>& sources);

// The .torrent URL hooks of the torrent operations, read from the current
// settings on every add: the trusted origins and the key put back.
TrustedOrigins torrent_url_origins(ServerConfig config, Db db);
SourceKeyFill torrent_url_keys(ServerConfig config, Db db);

}  // namespace corvanta::search
