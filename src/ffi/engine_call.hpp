#pragma once
// The one pattern of every engine call: a permit of the call's pool, the
// call counted in flight, the engine function on the pool's threads. The
// permit and the in-flight count travel with the blocking task and are
// given back when the engine returns, whatever became of the caller.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/ffi_error.hpp"
#include "lib/result.hpp"

namespace corvanta::ffi_detail {

inline FfiError semaphore_closed() { return ffi_error(kFfiInternal, "FFI semaphore closed"); }

// What is left of a metadata window of `wait_ms` (capped like the engine
// caps it) that began at `asked`; never below 0.
inline std::int64_t wait_left(std::int64_t wait_ms, std::chrono::steady_clock::time_point asked) {
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count();
  return std::max<std::int64_t>(0, std::min(wait_ms, kEngineMetadataWaitCapMs) - spent);
}

// body(EngineHolder*) → Result<T, FfiError>, run on `threads` under a permit
// already taken.
template <class Body, class R = std::invoke_result_t<Body&, EngineHolder*>>
boost::asio::awaitable<R> call_engine_holding(SharedEngine engine, async::Permit permit,
                                              boost::asio::any_io_executor threads, Body body) {
  auto guard = enter_engine_call(engine);
  if (!guard) co_return err(std::move(guard).error());
  // Named before the co_await: g++ 12 destroys a closure temporary of a
  // co_await expression twice.
  auto task = [body = std::move(body), permit = std::move(permit),
               guard = std::move(guard).value(), raw = engine->engine()]() mutable -> R {
    R result = body(raw);
    permit.release();
    guard.release();
    return result;
  };
  try {
    co_return co_await async::run_blocking(threads, std::move(task));
  } catch (const std::exception& e) {
    co_return err(ffi_join_error(e.what()));
  } catch (...) {
    co_return err(ffi_join_error("unknown fault"));
  }
}

// An ordinary call: a permit of `pool`, then the blocking pool.
template <class Body, class R = std::invoke_result_t<Body&, EngineHolder*>>
boost::asio::awaitable<R> call_engine(SharedEngine engine, std::shared_ptr<async::Semaphore> pool,
                                      Body body) {
  auto permit = co_await pool->acquire();
  if (!permit) co_return err(semaphore_closed());
  auto held = std::move(permit).value();
  auto threads = engine->blocking();
  co_return co_await call_engine_holding(std::move(engine), std::move(held), std::move(threads),
                                         std::move(body));
}

}  // namespace corvanta::ffi_detail
