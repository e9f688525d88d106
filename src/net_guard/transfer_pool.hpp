#pragma once
// The threads outbound transfers run on (a .torrent URL, an indexer query,
// certificates, announcements): apart from the blocking pool, so slow or
// stalled servers hold at most these and never the threads of database and
// engine calls. Further transfers wait their turn at the gate, within its
// bounds.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "net_guard/transfer_gate.hpp"

namespace corvanta::net_guard {

inline constexpr int kTransferThreads = 8;

// Made on first use and never torn down, like the blocking pool.
boost::asio::any_io_executor transfer_executor();
// The admission to those threads, one slot per thread.
std::shared_ptr<TransferGate> transfer_gate();

}  // namespace corvanta::net_guard
