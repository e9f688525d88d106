#pragma once
// One asynchronous operation per engine function. Texts are checked for NUL
// bytes first (kind 1, nothing else happens), then the call takes a permit of
// the ordinary pool, counts itself in flight and runs on the blocking pool; a
// metadata wait takes a permit of the wait pool and runs on the engine's wait
// threads instead. There is no time limit here: the engine bounds its own
// waits, and a caller that gives up raises the cancel flag it passed in.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/cancel_flag.hpp"
#include "ffi/engine_documents.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/ffi_error.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta {

template <class T>
using EngineResult = boost::asio::awaitable<Result<T, FfiError>>;

// Waits up to wait_ms (engine cap 90000) for metadata when wait_ms ≥ 1. Time
// spent queued for a wait permit counts against wait_ms; when it is used up
// there, the status is read without a wait.
EngineResult<EngineTorrentStatus> get_engine_torrent(SharedEngine engine, std::string hash,
                                                     std::int64_t wait_ms,
                                                     SharedCancelFlag cancel = nullptr);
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
