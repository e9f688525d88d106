#pragma once
// Which file of a torrent a request's index opens, by the stream route's
// rule: a torrent of one file opens that file whatever the index; in a
// torrent of several the index names a file by its 1-based id.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/engine_handle.hpp"
#include "lib/torrent_types.hpp"

namespace corvanta::decoder {

// The file of the list `index` opens; null when none.
const TorrentFileStat* opened_file(const std::vector<TorrentFileStat>& files, std::uint32_t index);

// The index a request's file is probed and its HLS sessions are kept under:
// 1 for a torrent of one file, so that every index of it shares one probe
// and one session. The index as given while the held torrent shows no file
// list (or is not held).
boost::asio::awaitable<std::uint32_t> opened_file_index(SharedEngine engine, std::string hash,
                                                        std::uint32_t index);

}  // namespace corvanta::decoder
