#pragma once
// Torrent operations: turning a magnet link, an info-hash or a .torrent URL
// into a torrent the engine holds, keeping the stored library in step, and
// the small per-torrent bookkeeping around it (last use and connection
// limit, file lookup, background sync spawners).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "db/torrent_rows.hpp"
#include "ffi/engine_documents.hpp"
#include "app_state/prewarm.hpp"
#include "app_state/torrent_ops_state.hpp"
#include "http_torrents/status_records.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "net_guard/http_client.hpp"

namespace corvanta::http_torrents {

// TorrentOps and SharedOps live with the handler state (app_state/torrent_ops_state.hpp).
using corvanta::SharedOps;
using corvanta::TorrentOps;
using corvanta::TrustedOrigins;

template <class T>
using ApiResult = boost::asio::awaitable<Result<T, ApiError>>;

struct AddTorrentRequest {
  std::string link;
  std::optional<std::string> magnet;
  std::optional<std::string> title;
  std::optional<std::string> poster;
  std::optional<std::string> category;
  std::optional<std::string> data;
  bool save = false;  // create a stored record for a torrent not yet stored
  // The asking client's key: a .torrent URL is fetched within its share.
  std::string requester;
};

ApiResult<TorrentStatusDto> add_torrent(SharedOps ops, AddTorrentRequest request);
// add_torrent of a bare link (no metadata, no new stored row) for the client
// `requester` (its key).
ApiResult<TorrentStatusDto> add_link_for(SharedOps ops, std::string link, std::string requester);
ApiResult<TorrentStatusDto> add_torrent_status(SharedOps ops, std::string link,
                                               std::optional<std::string> title = {},
                                               std::optional<std::string> poster = {},
                                               std::optional<std::string> category = {},
                                               std::optional<std::string> data = {},
                                               bool save = false);

// Adds by link; a link naming an info-hash whose .torrent bytes are cached
// is added from those bytes first (kept only when the engine reports the
// same info-hash), the link itself otherwise.
ApiResult<EngineTorrentStatus> add_to_engine(SharedOps ops, std::string link, std::string title);

// Reads the stored row; with no row and save false nothing is written and
// the result is none. Otherwise merges and writes the row (500 on a write
// error) and starts the .torrent export when the row still lacks its bytes.
ApiResult<std::optional<TorrentRecord>> save_torrent_record(
    SharedOps ops, std::string hash, EngineTorrentStatus status,
    std::optional<std::vector<std::uint8_t>> torrent, std::string link,
    std::optional<std::string> title, std::optional<std::string> poster,
    std::optional<std::string> category, std::optional<std::string> data, bool save);

// Stamps the last use. The connection-limit set holds the hashes whose
// engine limit is the owner's ConnectionsLimit: a hash that enters it, or
// leaves the idle-limited set of the maintenance loop, gets that limit
// (clamped to 1..1000) set in the engine.
boost::asio::awaitable<void> touch_torrent(std::shared_ptr<TorrentContext> ctx, std::string hash);

// The path of file `id` from the engine's file list, else from the stored
// row; none on any failure.
boost::asio::awaitable<std::optional<std::string>> find_torrent_file(std::shared_ptr<TorrentContext> ctx,
                                                                     std::string hash, std::int64_t id);

// The detached background sync of one torrent (peer_sync), started with
// weak references only; nothing starts once the engine is stopping. Without
// `prewarm` the task warms up nothing.
void start_peer_cache_task(const SharedOps& ops, const std::string& hash, bool prewarm = true);
void start_blob_task(const SharedOps& ops, const std::string& hash);

}  // namespace corvanta::http_torrents
