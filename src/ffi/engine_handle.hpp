#pragma once
// EngineHandle: the running engine shared by everything that may call it,
// with its permit pools (16 ordinary calls, 32 stream opens and reads), its
// 16 places of metadata waits (metadata_waits.hpp), the counters the
// shutdown drain waits on and the stop flags. The last reference stops the
// engine, once.
//
// Stream opens first ask without waiting, so a torrent whose metadata is
// known never queues behind the others. Opens of torrents without metadata
// then wait in the engine: one per torrent at a time (the others queue at the
// torrent's gate), and at most 16 at once hold stream permits, so reads of
// open streams always find the other 16 however many dead swarms are being
// opened. A read holds a stream permit only while the engine looks at its
// data: waiting for a piece, it holds no permit and no thread.
//
// Ordinary calls run on the blocking pool, beside the database. Metadata
// waits may sit in the engine for up to 90 s on a dead swarm, so they and
// stream work run on threads of their own, one per permit: however many of
// them wait, database calls and ordinary engine calls keep their threads and
// permits.
#include <utility>  // before Asio (g++ 12)

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/semaphore.hpp"
#include "ffi/ffi_error.hpp"
#include "ffi/metadata_waits.hpp"
#include "ffi/open_gates.hpp"
#include "lib/result.hpp"

struct EngineHolder;

namespace corvanta {

inline constexpr std::size_t kEngineCallPermits = 16;
inline constexpr std::size_t kEngineWaitPermits = 16;
inline constexpr std::size_t kEngineStreamPermits = 32;
// Of the stream permits, how many opens may hold at once.
inline constexpr std::size_t kEngineOpenPermits = 16;
inline constexpr std::size_t kEngineWaitThreads = kEngineWaitPermits + kEngineStreamPermits;
// The engine's own bound of a metadata wait.
inline constexpr std::int64_t kEngineMetadataWaitCapMs = 90000;

// The threads metadata waits and stream work run on, kEngineWaitThreads of
// them. Made on first use and never torn down, like the blocking pool: the
// last reference to an engine may be dropped on one of them.
boost::asio::any_io_executor engine_wait_executor();

class EngineHandle {
 public:
  // `blocking` runs the ordinary calls; metadata waits and stream work run
  // on `waits` (engine_wait_executor() when empty).
  EngineHandle(EngineHolder* engine, boost::asio::any_io_executor blocking,
               boost::asio::any_io_executor waits = {});
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  EngineHolder* engine() const { return engine_; }
  const boost::asio::any_io_executor& blocking() const { return blocking_; }
  const boost::asio::any_io_executor& waits() const { return waits_; }
  const std::shared_ptr<async::Semaphore>& call_permits() const { return call_permits_; }
  const std::shared_ptr<MetadataWaits>& metadata_waits() const { return metadata_waits_; }
  const std::shared_ptr<async::Semaphore>& stream_permits() const { return stream_permits_; }
  // Taken by an open before its stream permit.
  const std::shared_ptr<async::Semaphore>& open_permits() const { return open_permits_; }
  const std::shared_ptr<OpenGates>& open_gates() const { return open_gates_; }

  std::atomic<std::uint64_t> in_flight{0};     // calls entered, not yet returned
  std::atomic<std::uint64_t> open_streams{0};  // EngineStreams alive
  std::atomic<std::uint64_t> parked_reads{0};  // reads waiting for data, holding no permit
  std::atomic<bool> stopped{false};            // cv_engine_stop was called
  std::atomic<bool> stopping{false};           // shutdown began; no new call enters

 private:
  EngineHolder* engine_;
  boost::asio::any_io_executor blocking_;
  boost::asio::any_io_executor waits_;
  std::shared_ptr<async::Semaphore> call_permits_;
  std::shared_ptr<MetadataWaits> metadata_waits_;
  std::shared_ptr<async::Semaphore> stream_permits_;
  std::shared_ptr<async::Semaphore> open_permits_;
  std::shared_ptr<OpenGates> open_gates_;
};

using SharedEngine = std::shared_ptr<EngineHandle>;

// Proof that one call is counted in flight; dropping it ends the count.
class EngineCallGuard {
 public:
  EngineCallGuard() = default;
  explicit EngineCallGuard(SharedEngine engine) : engine_(std::move(engine)) {}
  EngineCallGuard(EngineCallGuard&& other) noexcept : engine_(std::move(other.engine_)) {}
  EngineCallGuard& operator=(EngineCallGuard&& other) noexcept;
  ~EngineCallGuard() { release(); }
  void release();

 private:
  SharedEngine engine_;
};

// Counts the call in flight, then checks `stopping`: kind 4 "engine is
// stopping" once the shutdown began.
Result<EngineCallGuard, FfiError> enter_engine_call(const SharedEngine& engine);

// Starts the engine on the blocking pool with the configuration JSON; the
// handle's ordinary calls will run on the same pool.
boost::asio::awaitable<Result<SharedEngine, FfiError>> start_engine(
    boost::asio::any_io_executor blocking, std::string config_json);

// Calls cv_engine_stop unless someone already did.
void stop_engine_once(EngineHandle& engine);

// No call in flight and no stream open.
bool engine_idle(const EngineHandle& engine);
// Checks every 20 ms until the engine is idle; ends early (false) when the
// token is raised.
boost::asio::awaitable<bool> wait_engine_idle(SharedEngine engine, async::CancelToken cancel = {});

// "3s" for whole seconds, else "250ms".
std::string duration_text(std::chrono::milliseconds d);

inline constexpr std::chrono::milliseconds kEngineDrainLimit{3000};

// The engine part of the service shutdown: set `stopping`, begin the
// engine's stop, close the pools, wait up to `limit` for the engine to be
// idle and then stop it on the blocking pool. When that is not clean (a
// second shutdown, calls still running, a failed stop task) one line goes
// to the error stream and the engine stops with its last reference. The
// shutdown steps before it (background tasks, listener) belong to the
// running server. Returns whether the drain was clean.
boost::asio::awaitable<bool> shutdown_engine(SharedEngine engine,
                                             std::chrono::milliseconds limit = kEngineDrainLimit);

}  // namespace corvanta
