#pragma once
// The blocking pool: threads for work that blocks (engine calls, database,
// files). run_blocking hands a function to the pool and resumes the awaiting
// coroutine on its own executor with the function's result. A fault thrown
// by the function is thrown again in the awaiting coroutine.
//
// The function object is destroyed on the pool thread right after it
// returns, before the caller resumes: whatever it owns (a permit, a guard) is
// released there, even when the caller's runtime has meanwhile gone away.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "async/parked_handler.hpp"

namespace corvanta::async {

using BlockingPool = boost::asio::thread_pool;

namespace detail {
struct NoValue {};
template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, NoValue, R>> value;
  std::exception_ptr fault;
};
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor pool, F fn) {
  using Outcome = detail::BlockingOutcome<R>;
  auto initiate = [pool](auto handler, F fn) mutable {
    detail::ParkedHandler<Outcome> parked(std::move(handler));
    boost::asio::post(pool, [parked = std::move(parked), fn = std::move(fn)]() mutable {
      Outcome outcome;
      {
        F local = std::move(fn);
        try {
          if constexpr (std::is_void_v<R>) {
            local();
            outcome.value.emplace();
          } else {
            outcome.value.emplace(local());
          }
        } catch (...) {
          outcome.fault = std::current_exception();
        }
      }
      parked.complete(std::move(outcome));
    });
  };
  Outcome outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
          std::move(initiate), boost::asio::use_awaitable, std::move(fn));
  if (outcome.fault) std::rethrow_exception(outcome.fault);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F fn) {
  return run_blocking(boost::asio::any_io_executor(pool.get_executor()), std::move(fn));
}

}  // namespace corvanta::async
