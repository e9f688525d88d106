#pragma once
// Running blocking work on the blocking pool from a coroutine:
//   auto r = co_await run_blocking(db, [key](Db& db) { return kv_get(db, key); });
// The closure runs on the pool; the coroutine resumes on its own executor.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/db.hpp"
#include "lib/result.hpp"

namespace corvanta {

// Runs `work` (returning Result<T, std::string>) on `pool` and awaits it. A
// fault escaping the work becomes the error "db task join error: " + its text.
template <class Work, class R = std::invoke_result_t<Work&>>
boost::asio::awaitable<R> await_on_pool(boost::asio::any_io_executor pool, Work work) {
  auto initiate = [pool](auto handler, Work work) mutable {
    // Keep the caller's executor alive while the work is away on the pool.
    auto resume = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                             resume = std::move(resume)]() mutable {
      R result = [&]() -> R {
        try {
          return work();
        } catch (const std::exception& e) {
          return err("db task join error: " + std::string(e.what()));
        } catch (...) {
          return err(std::string("db task join error: unknown fault"));
        }
      }();
      // Drop the work (and any Db copy it owns) here, on the pool.
      { Work done = std::move(work); }
      boost::asio::post(resume, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

// The one way coroutines run database operations: `op` gets its own copy of
// the Db on the pool of that Db.
template <class Op, class R = std::invoke_result_t<Op&, Db&>>
boost::asio::awaitable<R> run_blocking(const Db& db, Op op) {
  return await_on_pool(db.blocking_executor(),
                       [db = Db(db), op = std::move(op)]() mutable -> R { return op(db); });
}

}  // namespace corvanta
