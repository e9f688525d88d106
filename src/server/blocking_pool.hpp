#pragma once
// The process's blocking pool: ordinary engine calls, database and file work. It is
// made on first use and never torn down, so that no task still holding its
// executor (a detached background job, a late completion) can outlive it.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>

namespace corvanta::server {

// Ordinary engine calls hold at most 16 threads (their call permits); the
// rest serve the database and files. Metadata waits and stream work have
// threads of their own (the engine's wait pool), outbound transfers too.
inline constexpr int kBlockingThreads = 32;

boost::asio::any_io_executor blocking_executor();

}  // namespace corvanta::server
