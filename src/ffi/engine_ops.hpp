#pragma once
// One asynchronous operation per engine function. Texts are checked for NUL
// bytes first (kind 1, nothing else happens), then the call takes a permit of
// the ordinary pool, counts itself in flight and runs on the blocking pool; a
// metadata wait joins its torrent's wait (metadata_waits.hpp), whose engine
// waits run on the engine's wait threads instead. There is no time limit
// here but the caller's window: the engine bounds its own waits, and a
// caller that gives up raises the cancel flag it passed in.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/cancel_flag.hpp"
#include "ffi/engine_documents.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/ffi_error.hpp"
#include "ffi/metadata_waits.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta {

template <class T>
using EngineResult = boost::asio::awaitable<Result<T, FfiError>>;

// The status; with wait_ms ≥ 1 and no metadata yet, first waits up to
// wait_ms (engine cap 90000) for it with everyone else waiting for the
// torrent, counted for `asker` while it holds the place. Queued for a
// place, it reads the status every second; once the window passed or the
// flag was raised, the status is read as it is.
EngineResult<EngineTorrentStatus> get_engine_torrent(SharedEngine engine, std::string hash,
                                                     std::int64_t wait_ms, SharedCancelFlag cancel,
                                                     WaitAsker asker);
// The same for the server's own work. (Not a default argument: g++ 12
// destroys an aggregate temporary handed to a coroutine twice.)
inline EngineResult<EngineTorrentStatus> get_engine_torrent(SharedEngine engine, std::string hash,
                                                            std::int64_t wait_ms,
                                                            SharedCancelFlag cancel = nullptr) {
  WaitAsker own;
  return get_engine_torrent(std::move(engine), std::move(hash), wait_ms, std::move(cancel), std::move(own));
}
EngineResult<std::vector<EngineTorrentStatus>> list_engine_torrents(SharedEngine engine);
// link: magnet link or info-hash; title may be empty.
EngineResult<EngineTorrentStatus> add_engine_link(SharedEngine engine, std::string link,
                                                  std::string title);
EngineResult<EngineTorrentStatus> add_engine_torrent_file(SharedEngine engine,
                                                          std::vector<std::uint8_t> torrent,
                                                          std::string title);
EngineResult<Unit> remove_engine_torrent(SharedEngine engine, std::string hash);
EngineResult<Unit> set_engine_connections(SharedEngine engine, std::string hash,
                                          std::int32_t limit);
// config_json: the serialised EngineLimitsPatch.
EngineResult<Unit> update_engine_config(SharedEngine engine, std::string config_json);
EngineResult<std::vector<PeerEndpoint>> export_engine_peers(SharedEngine engine, std::string hash);
// The .torrent bytes; empty when the engine has none yet.
EngineResult<std::vector<std::uint8_t>> export_engine_torrent(SharedEngine engine,
                                                              std::string hash);
// peers_json: a JSON array of {"ip", "port"}.
EngineResult<Unit> connect_engine_peers(SharedEngine engine, std::string hash,
                                        std::string peers_json);
EngineResult<EngineHealth> get_engine_stats(SharedEngine engine);

// The HTTP error a handler answers an engine failure with: the same message,
// status 400, 404, 504, 408 or 500 by kind.
ApiError api_error_from_ffi(const FfiError& error);

}  // namespace corvanta
