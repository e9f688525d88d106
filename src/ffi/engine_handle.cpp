/*
 * Carries the engine from its start to its single stop. start_engine runs the C start function on
 * the blocking pool and wraps the raw pointer in a shared EngineHandle. Calls enter through
 * enter_engine_call, whose guard holds a count and a reference. shutdown_engine raises `stopping`,
 * closes the pools, waits for the counts to reach zero and then stops the engine; if that fails,
 * the destructor does it with the last reference.
 */
#include "ffi/engine_handle.hpp"

#include <boost/asio/thread_pool.hpp>
#include <cstdio>

#include "async/blocking.hpp"
#include "async/timeout.hpp"
#include "cv_engine.h"
#include "ffi/engine_text.hpp"

namespace corvanta {

boost::asio::any_io_executor engine_wait_executor() {
  // Deliberately never destroyed: its idle threads end with the process.
  static auto* pool = new boost::asio::thread_pool(kEngineWaitThreads);
  return pool->get_executor();
}

EngineHandle::EngineHandle(EngineHolder* engine, boost::asio::any_io_executor blocking,
                           boost::asio::any_io_executor waits)
    : engine_(engine),
      blocking_(std::move(blocking)),
      waits_(waits ? std::move(waits) : engine_wait_executor()),
      call_permits_(async::Semaphore::create(kEngineCallPermits)),
      metadata_waits_(MetadataWaits::create(kEngineWaitPermits)),
      stream_permits_(async::Semaphore::create(kEngineStreamPermits)),
      open_permits_(async::Semaphore::create(kEngineOpenPermits)),
      open_gates_(OpenGates::create()) {}

// Does nothing when the drain has already stopped the engine.
EngineHandle::~EngineHandle() { stop_engine_once(*this); }

EngineCallGuard& EngineCallGuard::operator=(EngineCallGuard&& other) noexcept {
  if (this != &other) {
    // The count already held goes back first; overwriting it would leave in_flight above zero and
    // the drain waiting until its limit.
    release();
    engine_ = std::move(other.engine_);
  }
  return *this;
}

void EngineCallGuard::release() {
  // Moving the pointer out makes a second release, such as the destructor's, do nothing. The local
  // reference keeps the handle alive through the decrement.
  if (auto engine = std::move(engine_)) engine->in_flight.fetch_sub(1);
}

Result<EngineCallGuard, FfiError> enter_engine_call(const SharedEngine& engine) {
  // Counted before the flag is read: the drain, which sets the flag before
  // it waits, sees every call that got past this check.
  engine->in_flight.fetch_add(1);
  // Made before the check, so that the refusal below gives the count back through the destructor.
  EngineCallGuard guard(engine);
  if (engine->stopping.load()) return err(ffi_error(kFfiCancelled, "engine is stopping"));
  return guard;
}

boost::asio::awaitable<Result<SharedEngine, FfiError>> start_engine(
    boost::asio::any_io_executor blocking, std::string config_json) {
  auto config = ffi_cstring(config_json, "config_json");
  if (!config) co_return err(std::move(config).error());
  auto start = [text = std::move(config).value()]() -> Result<EngineHolder*, FfiError> {
    EngineHolder* engine = nullptr;
    char* error_text = nullptr;
    std::int32_t code = cv_engine_start(text.c_str(), &engine, &error_text);
    auto status = ffi_status(code, error_text);
    if (!status) return err(std::move(status).error());
    // A success code with a null pointer counts as a failure, so no handle is built around null.
    if (engine == nullptr) {
      return err(ffi_error(kFfiInternal, "cv_engine_start returned null handle"));
    }
    return engine;
  };
  try {
    auto started = co_await async::run_blocking(blocking, std::move(start));
    if (!started) co_return err(std::move(started).error());
    co_return std::make_shared<EngineHandle>(started.value(), blocking);
  } catch (const std::exception& e) {
    co_return err(ffi_join_error(e.what()));
  }
}

void stop_engine_once(EngineHandle& engine) {
  // The exchange tests and sets in one step: of two threads arriving together, one goes on.
  if (engine.stopped.exchange(true)) return;
  cv_engine_stop(engine.engine());
}

bool engine_idle(const EngineHandle& engine) {
  return engine.in_flight.load() == 0 && engine.open_streams.load() == 0;
}

boost::asio::awaitable<bool> wait_engine_idle(SharedEngine engine, async::CancelToken cancel) {
  for (;;) {
    // Looked at before sleeping, so an idle engine answers true without delay.
    if (engine_idle(*engine)) co_return true;
    bool slept = co_await async::sleep_for(std::chrono::milliseconds(20), cancel);
    if (!slept) co_return false;
  }
}

// 3000 ms gives "3s", 1500 ms gives "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

namespace {
boost::asio::awaitable<bool> drain(SharedEngine engine, std::chrono::milliseconds limit) {
  // A second shutdown ends here and leaves the first one's drain alone.
  if (engine->stopping.exchange(true)) co_return false;
  cv_engine_begin_stop(engine->engine());
  engine->call_permits()->close();
  engine->metadata_waits()->close();
  engine->open_permits()->close();
  engine->stream_permits()->close();
  auto wait = [engine](async::CancelToken cancel) { return wait_engine_idle(engine, cancel); };
  auto idle = co_await async::with_timeout(limit, std::move(wait));
  if (!idle || !*idle) co_return false;
  // Copied out first, because the next statement moves `engine` away.
  auto blocking = engine->blocking();
  auto stop = [held = std::move(engine)]() mutable {
    stop_engine_once(*held);
    // If this is the last reference, the handle is destroyed on the blocking pool, after the stop.
    held.reset();
  };
  try {
    co_await async::run_blocking(blocking, std::move(stop));
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}
}  // namespace

boost::asio::awaitable<bool> shutdown_engine(SharedEngine engine, std::chrono::milliseconds limit) {
  bool clean = co_await drain(std::move(engine), limit);
  if (!clean) {
    std::fprintf(stderr,
                 "[corvanta] engine calls still running after %s; the engine stops when the "
                 "last one returns\n",
                 duration_text(limit).c_str());
  }
  co_return clean;
}

}  // namespace corvanta
