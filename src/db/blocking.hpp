#pragma once
// Running blocking work on the blocking pool from a coroutine:
//   auto get = [key](Db& db) { return kv_get(db, key); };
//   auto r = co_await run_blocking(db, std::move(get));
// The closure runs on the pool; the coroutine resumes on its own executor.
// Name the closure first: g++ 12 destroys a capturing lambda written inside a
// co_await expression twice.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "db/db.hpp"
#include "lib/result.hpp"

namespace corvanta {

// Runs `work` (returning Result<T, std::string>) on `pool` and awaits it. A
// fault escaping the work becomes the error "db task join error: " + its text.
template <class Work, class R = std::invoke_result_t<Work&>>
boost::asio::awaitable<R> await_on_pool(boost::asio::any_io_executor pool, Work work) {
  auto guarded = [work = std::move(work)]() mutable -> R {
    try {
      return work();
    } catch (const std::exception& e) {
      return err("db task join error: " + std::string(e.what()));
    } catch (...) {
      return err(std::string("db task join error: unknown fault"));
    }
  };
  co_return co_await async::run_blocking(pool, std::move(guarded));
}

// The one way coroutines run database operations: `op` gets its own copy of
// the Db on the pool of that Db.
template <class Op, class R = std::invoke_result_t<Op&, Db&>>
boost::asio::awaitable<R> run_blocking(const Db& db, Op op) {
  return await_on_pool(db.blocking_executor(),
                       [db = Db(db), op = std::move(op)]() mutable -> R { return op(db); });
}

}  // namespace corvanta
