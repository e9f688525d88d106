#include "net_guard/transfer_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace corvanta::net_guard {

static_assert(TransferShares{}.slots == kTransferThreads, "one slot per transfer thread");

boost::asio::any_io_executor transfer_executor() {
  // Deliberately never destroyed: its idle threads end with the process.
  static auto* pool = new boost::asio::thread_pool(kTransferThreads);
  return pool->get_executor();
}

std::shared_ptr<TransferGate> transfer_gate() {
  static const auto gate = TransferGate::create();
  return gate;
}

}  // namespace corvanta::net_guard
