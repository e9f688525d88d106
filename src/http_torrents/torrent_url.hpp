#pragma once
// Downloading a .torrent file named by an http or https URL, through the
// outbound guard: every hop checked, redirects followed by hand (at most 6),
// at most 16 MiB of body. A redirect to a magnet link ends the download with
// that link.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.hpp"
#include "net_guard/http_client.hpp"

namespace corvanta::http_torrents {

inline constexpr std::uint64_t kTorrentUrlBodyLimit = 16u << 20;
// Each hop's transfer, once it holds a slot; the wait for the slot has its
// own bound, well within what a person adding a link waits.
inline constexpr std::chrono::seconds kTorrentUrlTimeout{20};
inline constexpr std::chrono::seconds kTorrentUrlSlotWait{60};

struct TorrentFileBytes {
  std::vector<std::uint8_t> bytes;
};
struct RedirectedMagnet {
  std::string link;
};
using TorrentUrlResult = std::variant<TorrentFileBytes, RedirectedMagnet>;

// "http://" or "https://" at the start, ASCII case ignored.
bool is_http_url(std::string_view text);

// `trusted`: origins whose private addresses may be reached (configured
// search sources); empty means no private target at all. `requester`: the
// key of the client the download is made for, whose share of the transfer
// gate it takes (a client beyond its share gets Crowded at once, a full
// queue or a wait that ran out Busy).
boost::asio::awaitable<Result<TorrentUrlResult, net_guard::FetchError>> fetch_torrent_url(
    net_guard::NetGuard guard, std::string url, std::vector<net_guard::UrlOrigin> trusted,
    std::string requester = {});

}  // namespace corvanta::http_torrents
