#pragma once
// The threads outbound transfers run on (a .torrent URL, an indexer query):
// apart from the blocking pool, so slow or stalled servers hold at most these
// and never the threads of database and engine calls. Further transfers wait
// their turn.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>

namespace corvanta::net_guard {

inline constexpr int kTransferThreads = 8;

// Made on first use and never torn down, like the blocking pool.
boost::asio::any_io_executor transfer_executor();

}  // namespace corvanta::net_guard
