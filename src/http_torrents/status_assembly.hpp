#pragma once
// A torrent as the legacy API shows it, assembled from the engine's live
// status and the stored library row (either may be missing), and the merge
// of the engine's facts back into the stored row.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/torrent_rows.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_documents.hpp"
#include "ffi/metadata_waits.hpp"
#include "http_torrents/status_records.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::http_torrents {

// State code and text of a torrent known only from the library.
inline constexpr std::int64_t kStatInDb = 5;
inline constexpr std::string_view kStatInDbText = "Torrent in db";
inline constexpr std::string_view kStatWorkingText = "Torrent working";
// The longest metadata wait a status request may ask for.
inline constexpr std::int64_t kStatusWaitMaxMs = 90000;

// What a caller wants written into the stored row. An absent part keeps the
// stored value; an empty poster, category or data counts as given (it
// clears), an empty link or title does not.
struct TorrentMeta {
  std::optional<Bytes> torrent;
  std::optional<std::string> link;
  std::optional<std::string> title;
  std::optional<std::string> poster;
  std::optional<std::string> category;
  std::optional<std::string> data;
};

// Field by field: the owner's stored title and extras, the engine's live
// numbers and file list. Pure apart from reading the clock for a missing
// timestamp.
TorrentStatusDto build_status_dto(const std::optional<EngineTorrentStatus>& engine,
                                  const std::optional<TorrentRecord>& stored);

// The row to upsert: a title given in `update` beats the stored one, which
// beats the engine's; the engine's name, size and non-empty file list beat
// the stored ones. A caller without an engine status passes a blank status.
TorrentRecord merge_stored_record(std::string_view hash, const EngineTorrentStatus& engine,
                                  const std::optional<TorrentRecord>& stored,
                                  const TorrentMeta& update);

// clamp(wait, 0, 90000); absent is 0.
std::int64_t status_wait_ms(std::optional<std::int64_t> wait_ms);

using StatusResult = boost::asio::awaitable<Result<TorrentStatusDto, ApiError>>;

// Without waiting: the engine's status, else the stored row, else 404
// "Torrent not found". Never re-adds a torrent.
StatusResult torrent_status(SharedOps ops, std::string hash);

// Like torrent_status, but a stored torrent the engine does not hold is
// added again, and the engine waits up to status_wait_ms(wait_ms) for the
// metadata, counted for `asker`. `cancel` (the request's flag, raised when
// the client goes away) ends that wait; without one the wait ends with this
// call.
StatusResult get_torrent_status(SharedOps ops, std::string hash,
                                std::optional<std::int64_t> wait_ms, SharedCancelFlag cancel,
                                WaitAsker asker);
// The same for the server's own work (see get_engine_torrent).
inline StatusResult get_torrent_status(SharedOps ops, std::string hash, std::optional<std::int64_t> wait_ms,
                                       SharedCancelFlag cancel = nullptr) {
  WaitAsker own;
  return get_torrent_status(std::move(ops), std::move(hash), wait_ms, std::move(cancel), std::move(own));
}

// Every held and every stored torrent once, newest timestamp first, equal
// timestamps by title in descending byte order. Stored torrents are not
// re-added.
boost::asio::awaitable<Result<std::vector<TorrentStatusDto>, ApiError>> list_torrent_statuses(
    SharedOps ops);

// The merge and order of list_torrent_statuses, without the reads.
std::vector<TorrentStatusDto> merge_status_lists(const std::vector<EngineTorrentStatus>& engine,
                                                 const std::vector<TorrentRecord>& stored);

}  // namespace corvanta::http_torrents
