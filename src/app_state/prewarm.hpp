#pragma once
// Stream prewarm: short jobs that open an engine stream on a file and read
// its first byte, so metadata, peers and the first pieces are on their way
// before the player asks. At most 3 jobs run at once, one per hash and file;
// every refusal and every failure is silent.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "async/watch.hpp"
#include "ffi/engine_handle.hpp"
#include "lib/torrent_types.hpp"

namespace corvanta {

inline constexpr std::chrono::seconds kPrewarmWindowStream{2};
inline constexpr std::chrono::seconds kPrewarmWindowHls{3};
inline constexpr std::chrono::seconds kPrewarmWindowAfterAdd{10};
inline constexpr std::chrono::seconds kPrewarmEntryLife{30};

// How long each step of a job may take.
struct PrewarmTimings {
  std::chrono::milliseconds open_wait{5000};
  std::chrono::milliseconds read_limit{12000};
  std::chrono::milliseconds hold_until{15000};  // after the job's start
};

using PrewarmStop = async::WatchReceiver<bool>;

class PrewarmRegistry {
 public:
  // `runtime` runs the jobs; `permits` bounds how many run at once.
  PrewarmRegistry(boost::asio::any_io_executor runtime, std::shared_ptr<async::Semaphore> permits,
                  PrewarmTimings timings = {});

  // Starts a job on file `index` (1-based) unless the hash is no info-hash,
  // the same file's job started less than `window` ago, or no permit is
  // free. A newer start of the same file stops the older job. The job holds
  // the engine only weakly between its steps.
  void start(std::weak_ptr<EngineHandle> engine, std::string_view hash, std::uint32_t index,
             std::chrono::steady_clock::duration window);
  // Stops every job of the hash and forgets their entries; a later start of
  // one of those files still waits for the stopped job's end.
  void cancel(std::string_view hash);
  // Stops every job (shutdown); the entries stay until pruned or replaced.
  void cancel_all();

  // Entries now held (for tests and the status page).
  std::size_t entries() const;
  const std::shared_ptr<async::Semaphore>& permits() const { return permits_; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<async::WatchSender<bool>> stop;
    async::CancelSignal finished;  // raised once the job has ended
  };
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<async::Semaphore> permits_;
  PrewarmTimings timings_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> jobs_;
  // Jobs stopped by cancel() that may still run, by key: the end a new
  // start of the key waits for. Dropped once that job has ended.
  std::map<std::string, async::CancelToken> stopping_;
};

using SharedPrewarm = std::shared_ptr<PrewarmRegistry>;

// The pruning rule of the registry: an entry goes once 30 whole seconds
// have passed since its job started.
bool prewarm_entry_expired(std::chrono::steady_clock::time_point started,
                           std::chrono::steady_clock::time_point now);

// The id of the file to warm among `files`: the largest video file by path
// extension, else the largest file; equal lengths go to the smaller id.
// None for an empty list.
std::optional<std::int64_t> pick_largest_file(const std::vector<TorrentFileStat>& files);

// Whether a path names a video file by its extension.
bool is_video_path(std::string_view path);

// Starts a job on pick_largest_file with the 10 s window.
void prewarm_largest_file(PrewarmRegistry& registry, std::weak_ptr<EngineHandle> engine,
                          std::string_view hash, const std::vector<TorrentFileStat>& files);

// Completes when the stop value becomes true or every sender is gone.
boost::asio::awaitable<void> wait_cancelled(PrewarmStop stop);

// The body of one job; the permit returns to its pool at the end. A job that
// replaced another first waits for `previous` (the older job's end); it
// raises `finished` once its stream is closed.
boost::asio::awaitable<void> prewarm_task(std::weak_ptr<EngineHandle> engine, std::string hash,
                                          std::uint32_t index, PrewarmStop stop,
                                          async::Permit permit, PrewarmTimings timings,
                                          std::optional<async::CancelToken> previous,
                                          async::CancelSignal finished);

}  // namespace corvanta
