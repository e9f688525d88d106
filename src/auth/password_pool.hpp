#pragma once
// The threads that run owner password key derivations. They are apart from
// the blocking pool, so a flood of wrong passwords only delays other logins
// and never the database or engine calls. The login throttle grants as many
// checks at once as there are threads, so its fair queue is the only one.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>

namespace corvanta::auth {

inline constexpr int kPasswordHashThreads = 2;

// Made on first use and never torn down, like the blocking pool.
boost::asio::any_io_executor password_hash_executor();

}  // namespace corvanta::auth
