#include "mux/io_pool.hpp"

#include <chrono>

namespace corvanta::mux {

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
}

IoPool::~IoPool() { stop(); }

boost::asio::io_context& IoPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::stop() {
  guards_.clear();
  // Give queued work a moment to run out so coroutine frames unwind; a
  // context still busy after that is stopped hard.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& ctx : contexts_) {
    while (!ctx->stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx->stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace corvanta::mux
