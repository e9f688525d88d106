#pragma once
// Bringing a torrent named by a stream link back into the engine: by its
// stored .torrent bytes or link, one re-add per hash at a time.
#include <utility>  // before Asio (g++ 12)

#include <cstdint>
#include <string>

#include "ffi/cancel_flag.hpp"
#include "ffi/metadata_waits.hpp"
#include "http_torrents/torrent_ops.hpp"

namespace corvanta::http_torrents {

// The canonical info-hash of a torrent the engine now holds, named by a
// magnet link, an info-hash or a .torrent URL (fetched within the share of
// `requester`, the asking client's key). Errors are the answer as is. While
// an add or re-add of the hash is in flight the answer waits for it to
// settle, so a failing add's undo never removes the torrent answered.
ApiResult<std::string> resolve_stream_link(SharedOps ops, std::string link, std::string requester = {});

// The engine's status of the stored torrent, re-adding it (from its stored
// .torrent bytes, else its link or hash) when the engine does not hold it.
// Stored bytes the engine refuses, or that name another torrent, fall back
// to the link. With wait > 0 the metadata is then awaited up to that long
// (counted for `asker`), after the hash's add lock is let go: the lock is
// held only as long as the add, so no stream link waits on another
// request's metadata wait.
ApiResult<EngineTorrentStatus> ensure_torrent_held(SharedOps ops, TorrentRecord record,
                                                   std::int64_t wait_ms, SharedCancelFlag cancel,
                                                   WaitAsker asker);
// The same for the server's own work (see get_engine_torrent).
inline ApiResult<EngineTorrentStatus> ensure_torrent_held(SharedOps ops, TorrentRecord record,
                                                          std::int64_t wait_ms,
                                                          SharedCancelFlag cancel = nullptr) {
  WaitAsker own;
  return ensure_torrent_held(std::move(ops), std::move(record), wait_ms, std::move(cancel), std::move(own));
}

}  // namespace corvanta::http_torrents
