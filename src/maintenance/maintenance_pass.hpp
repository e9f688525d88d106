#pragma once
// One maintenance pass, stoppable between its steps (internal to the loop).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "async/cancel.hpp"
#include "maintenance/maintenance_loop.hpp"

namespace corvanta::maintenance {

// Once `stop` is raised the pass starts no further step.
boost::asio::awaitable<void> maintenance_pass(SharedAppState app, std::uint64_t now_ms,
                                              MaintenanceOptions options, async::CancelToken stop);

}  // namespace corvanta::maintenance
