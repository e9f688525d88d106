#pragma once
// The process's blocking pool: engine calls, database and file work. It is
// made on first use and never torn down, so that no task still holding its
// executor (a detached background job, a late completion) can outlive it.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>

namespace corvanta::server {

// Engine calls alone may hold 48 threads (16 call and 32 stream permits);
// the rest serve the database and files.
inline constexpr int kBlockingThreads = 64;

boost::asio::any_io_executor blocking_executor();

}  // namespace corvanta::server
