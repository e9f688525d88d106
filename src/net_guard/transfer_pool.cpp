#include "net_guard/transfer_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace corvanta::net_guard {

boost::asio::any_io_executor transfer_executor() {
  // Deliberately never destroyed: its idle threads end with the process.
  static auto* pool = new boost::asio::thread_pool(kTransferThreads);
  return pool->get_executor();
}

}  // namespace corvanta::net_guard
