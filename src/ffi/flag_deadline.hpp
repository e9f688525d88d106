#pragma once
// A time bound on engine waits that take a cancel flag: the flag is raised
// once the limit has passed, unless `done` is raised first (the work ended).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "async/cancel.hpp"
#include "ffi/cancel_flag.hpp"

namespace corvanta {

// Spawn it beside the work: it ends when the flag is raised or `done` is.
boost::asio::awaitable<void> raise_after(std::chrono::milliseconds limit, async::CancelToken done,
                                         SharedCancelFlag flag);

// Raises its signal when the scope ends, so a raise_after of it stops.
struct RaiseOnExit {
  async::CancelSignal signal;
  ~RaiseOnExit() { signal.cancel(); }
};

}  // namespace corvanta
