#pragma once
// One running torrent engine: the libtorrent session with every engine
// component and the engine's three threads (alerts, tick, watchdog).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <libtorrent/session.hpp>

#include "config/config.hpp"
#include "config/limits_patch.hpp"
#include "config/outcome.hpp"
#include "records/record_store.hpp"
#include "registry/registry.hpp"
#include "stats/engine_stats.hpp"
#include "storage/evictor.hpp"
#include "threads/alert_dispatcher.hpp"
#include "threads/ticker.hpp"
#include "threads/watchdog.hpp"
#include "trackers/announcer.hpp"
#include "trackers/trackers.hpp"

namespace cv::engine {

struct RuntimeOptions {
  // Replaces the watchdog's default action (log and exit) when set.
  std::function<void()> on_wedged;
  bool restore_records = true;
};

class EngineRuntime;
using RuntimePtr = std::unique_ptr<EngineRuntime>;

class EngineRuntime {
 public:
  // 500 "missing config" or "cannot create <dir>: <error>"; component
  // failures (trackers file, session) leave by exception.
  static Outcome<RuntimePtr> start(ConfigPtr config, RuntimeOptions options);
  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  // Sets the stop flag and wakes every waiter; joins nothing.
  void begin_stop();
  // Once: joins tick, watchdog and alert threads, saves the DHT state, ends
  // the session.
  void stop();

  const ConfigPtr& config() const { return config_; }
  const StopFlag& stop_flag() const { return stop_flag_; }
  Registry& registry() { return *registry_; }
  EngineStats& stats() { return *stats_; }
  lt::session_handle session_handle() const;

  // The limits patch applied to the live holders.
  Outcome<bool> update_limits(std::string_view patch);

  // Tick hooks of their own.
  void memory_tick();
  // The eviction part of the memory tick; also run early under memory pressure.
  void evict_pass();
  void closed_windows_tick();
  std::vector<EvictTarget> storage_targets() const;
  void persist_tick();

 private:
  EngineRuntime(ConfigPtr config);
  void build(const RuntimeOptions& options);
  void start_threads();

  // Declaration order is destruction order reversed.
  ConfigPtr config_;
  StopFlag stop_flag_;
  RecordStore records_;
  Trackers trackers_;
  std::unique_ptr<lt::session> session_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Announcer> announcer_;
  std::unique_ptr<Evictor> evictor_;
  std::unique_ptr<Watchdog> watchdog_;
  std::unique_ptr<EngineStats> stats_;
  AlertCounters counters_;
  std::unique_ptr<AlertDispatcher> alerts_;
  std::unique_ptr<Ticker> ticker_;
  std::uint64_t pressure_listener_ = 0;
  std::thread alert_thread_;
  std::thread tick_thread_;
  std::thread watchdog_thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::mutex limits_mutex_;
  MemoryLimits memory_limits_;
  std::int64_t persist_ticks_ = 0;
};

// Wall clock since the Unix epoch in nanoseconds.
std::int64_t system_now();

}  // namespace cv::engine
