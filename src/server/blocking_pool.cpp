#include "server/blocking_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace corvanta::server {

boost::asio::any_io_executor blocking_executor() {
  // Deliberately never destroyed: its idle threads end with the process.
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return pool->get_executor();
}

}  // namespace corvanta::server
