#pragma once
// The peer_cache table: the peers a torrent last had, at most 64 a hash,
// none older than a day.
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/row_types.hpp"

namespace corvanta {

inline constexpr std::size_t kPeersPerHash = 64;
inline constexpr std::int64_t kPeerMaxAgeSecs = 86400;

// The address text a peer is stored as: "1.2.3.4:80", "[::1]:80", or for
// anything else the ip text as given, ":" and the port.
std::string peer_addr_text(const PeerEndpoint& peer);
// The reverse; empty optional for text that is no usable address.
std::optional<PeerEndpoint> peer_from_addr_text(std::string_view addr);

// Saves the first 64 usable peers (blank ip or port 0 skipped), keeps the 64
// newest rows of the hash and drops every row older than a day. An empty
// list does nothing; a hash that is not an info-hash is an error.
Status<> save_peers(const Db& db, std::string_view hash, const std::vector<PeerEndpoint>& peers);
// Peers seen within max_age seconds, newest first, at most `limit` (0 counts
// as 1). Unusable stored addresses are skipped.
Result<std::vector<PeerEndpoint>> recent_peers(const Db& db, std::string_view hash,
                                               std::int64_t max_age_secs, std::uint64_t limit);

}  // namespace corvanta
