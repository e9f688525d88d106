#pragma once
// The small routes a client app calls besides pairing and resolve.
//   GET  /api/v1/health    (no credentials) 200 {service, version, contract,
//        reach: "public" | "lan", fetches, seeks, kind, library, diagnostics, icon}
//   GET  /api/v1/library?limit=n  200 {items: [{type: "tv" | "movie", tmdbId, addedAt}]}
//   GET  /api/v1/progress  200 {job: null, playable: false, token: ""}
//   POST /api/v1/request   404 {"error": "not_supported"}
// All but health need a device token (401 "unauthorized", "device_revoked").
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "db/torrent_rows.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

inline constexpr std::string_view kContractVersion = "1.0.0";

boost::asio::awaitable<mux::Response> v1_health(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> v1_library(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> v1_progress(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> v1_request(SharedAppState app, mux::Request req);

// FriendlyName trimmed; "corvanta" for an empty one or any case of it.
std::string service_name(std::string_view friendly_name);
// The first "limit" pair: 1 for 0, at most 100, 20 when absent or unreadable.
std::size_t library_limit(std::string_view query);

struct LibraryItem {
  std::string type;  // "tv" or "movie"
  std::uint64_t tmdb_id = 0;
  std::string added_at;
  bool operator==(const LibraryItem&) const = default;
};
// Items of the stored torrents, in their order, with a catalogue id.
std::vector<LibraryItem> library_items(const std::vector<TorrentRecord>& records, std::size_t limit);

// "data:image/svg+xml," and the logo, 1408 characters.
std::string_view server_icon_uri();

}  // namespace corvanta::v1
