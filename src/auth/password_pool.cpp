#include "auth/password_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace corvanta::auth {

boost::asio::any_io_executor password_hash_executor() {
  // Deliberately never destroyed: its idle threads end with the process.
  static auto* pool = new boost::asio::thread_pool(kPasswordHashThreads);
  return pool->get_executor();
}

}  // namespace corvanta::auth
