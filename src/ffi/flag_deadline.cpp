/*
 * Turns a time limit into a raised cancel flag; the sleep's result tells expiry from `done`.
 */
#include "ffi/flag_deadline.hpp"

#include "async/timeout.hpp"

namespace corvanta {

boost::asio::awaitable<void> raise_after(std::chrono::milliseconds limit, async::CancelToken done,
                                         SharedCancelFlag flag) {
  const bool passed = co_await async::sleep_for(limit, done);
  if (passed) flag->raise();
}

}  // namespace corvanta
