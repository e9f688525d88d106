/*
 * Builds a libtorrent session with the components around it, runs them on three threads and takes
 * them apart in a fixed order. start creates the torrents directory, build wires all hooks, and
 * the threads come last, so none of them meets a half-wired component. Alerts feed the registry
 * and the counters, while the ticker drives idle drops, eviction, announces and saves. Session,
 * registry, evictor and disk back end share one stop flag, and the hooks capture this, so the
 * runtime has to stay at one address.
 */
#include "runtime/engine_runtime.hpp"

#include <filesystem>
#include <system_error>

#include <libtorrent/session_params.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "log.hpp"
#include "peers/stream_peer_plugin.hpp"
#include "runtime/session_settings.hpp"
#include "storage/mem_disk_io.hpp"
#include "storage/mem_globals.hpp"
#include "storage/memory_pressure.hpp"
#include "storage/piece_pool.hpp"
#include "stream/reader.hpp"

namespace cv::engine {
namespace {

// Integer division drops the fraction: 5,999,999,999 ns gives 5 s. The record sweeps and the
// registry both use this clock.
std::int64_t engine_secs() { return system_now() / 1000000000; }

}  // namespace

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// config_ is declared first and so initialised first; the later members read config_->data,
// because the parameter has been moved from by then. The pointer must not be null, which start
// checks.
EngineRuntime::EngineRuntime(ConfigPtr config)
    : config_(std::move(config)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      records_(config_->data),
      trackers_(config_->trackers_file) {}

Outcome<RuntimePtr> EngineRuntime::start(ConfigPtr config, RuntimeOptions options) {
  using Result = Outcome<RuntimePtr>;
  if (!config) return Result::failure(kCodeInternal, "missing config");
  const std::string dir = config->data + "/torrents";
  std::error_code ec;
  // A directory that already exists sets no error, so a restart passes here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Result::failure(kCodeInternal, "cannot create " + dir + ": " + ec.message());
  // The constructor is private, out of reach of make_unique. If build throws, this pointer
  // destroys the runtime and its destructor calls stop, which is why stop tests each component for
  // null.
  RuntimePtr runtime(new EngineRuntime(std::move(config)));
  runtime->build(options);
  runtime->start_threads();
  return Result::success(std::move(runtime));
}

void EngineRuntime::build(const RuntimeOptions& options) {
  const Config& c = *config_;
  (void)sweep_records(records_, engine_secs());

  const auto rows = session_setting_rows(c);
  log_setting_rows(rows);
  lt::session_params params(settings_pack_of(rows));
  // Saved DHT state is optional: a missing or unreadable record leaves params as they are and the
  // session starts without known nodes.
  if (c.dht) {
    const std::string state = load_dht_state(records_);
    if (!state.empty()) {
      try {
        lt::session_params saved = lt::read_session_params(
            lt::span<char const>(state.data(), static_cast<std::ptrdiff_t>(state.size())),
            lt::session_handle::save_dht_state);
        // Only the DHT part is taken over; the settings built from the rows stay in force.
        params.dht_state = std::move(saved.dht_state);
      } catch (const std::exception& e) {
        engine_log(std::string("engine: DHT state unreadable, starting cold: ") + e.what());
      }
    }
  }
  // The memory limits are in place before the session below is constructed with the in-memory disk
  // back end.
  apply_memory_config(c.readahead_mb, c.mem_total_mb, c.soft_keep_head);
  set_torrent_eviction_mark(c.mem_per_torrent_mb);
  memory_limits_ = {c.mem_total_mb, c.mem_per_torrent_mb, c.readahead_mb};
  params.disk_io_constructor = mem_disk_constructor(c.hash_threads, stop_flag_);
  params.extensions.push_back(stream_peer_plugin());
  session_ = std::make_unique<lt::session>(std::move(params));
  const lt::session_handle handle = session_handle();

  registry_ = std::make_unique<Registry>(handle, records_, config_, &engine_secs, stop_flag_);
  announcer_ = std::make_unique<Announcer>(trackers_, *registry_);
  evictor_ = std::make_unique<Evictor>(c, stop_flag_);
  watchdog_ = std::make_unique<Watchdog>(handle, std::chrono::seconds(20), std::chrono::seconds(5), 3);
  if (options.on_wedged) watchdog_->set_action(options.on_wedged);
  stats_ = std::make_unique<EngineStats>(handle, [this] { return registry_->sums(); });

  registry_->set_tracker_hook([this](const std::vector<std::string>& own, bool is_private) {
    return trackers_.merge_for(own, is_private);
  });
  registry_->add_phase_hook(
      [this](const EntryPtr& entry, Phase phase) { announcer_->on_phase(entry, phase); });
  stats_->set_extra([this] {
    // A negative byte count is raised to 0 first, since the cast to unsigned would turn -1 into
    // 18446744073709551615.
    return stats_extra(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes_in_use(), 0)),
                       evictor_->evicted_count(), counters_);
  });

  alerts_ = std::make_unique<AlertDispatcher>(handle);
  alerts_->add(&on_piece_finished);
  alerts_->add([this](const lt::alert* a) { registry_->on_alert(a); });
  if (engine_trace_enabled()) alerts_->add(&trace_alert);
  alerts_->add([this](const lt::alert* a) { alert_log_handler(counters_, a); });

  ticker_ = std::make_unique<Ticker>(handle);
  ticker_->add([this] { registry_->drop_idle(); });
  ticker_->add([this] { memory_tick(); });
  ticker_->add([this] { closed_windows_tick(); });
  ticker_->add([this] { announcer_->tick(); });
  ticker_->add([this] { persist_tick(); });
  // The same pass as in memory_tick, registered once more as urgent for the nudge that the
  // pressure listener below sends.
  ticker_->add_urgent([this] { evict_pass(); });
  // The listener holds a raw Ticker pointer, so it must be removed before the ticker goes; stop
  // does that.
  pressure_listener_ = add_pressure_listener([t = ticker_.get()] { t->nudge(); });

  // Restoring comes after the tracker and phase hooks are set, so restored torrents find them, and
  // before any engine thread runs.
  if (options.restore_records) registry_->restore();
}

void EngineRuntime::start_threads() {
  alert_thread_ = std::thread([this] { alerts_->run(); });
  tick_thread_ = std::thread([this] { ticker_->run(); });
  watchdog_thread_ = std::thread([this] { watchdog_->run(); });
}

// Without a session, before build or after stop, the handle is empty and its is_valid() is false.
lt::session_handle EngineRuntime::session_handle() const {
  return session_ ? lt::session_handle(*session_) : lt::session_handle();
}

void EngineRuntime::begin_stop() {
  // The flag is set before the wake-ups, so whoever wakes can already read it.
  stop_flag_->store(true);
  if (registry_) registry_->notify_all();
  wake_all_storages();
}

void EngineRuntime::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    // A second call, such as the destructor's after an explicit stop, returns here at once.
    if (stopped_) return;
    stopped_ = true;
  }
  begin_stop();
  if (pressure_listener_ != 0) remove_pressure_listener(pressure_listener_);
  pressure_listener_ = 0;
  if (ticker_) ticker_->stop();
  if (tick_thread_.joinable()) tick_thread_.join();
  // Ended before the session is aborted, so its action cannot fire during the teardown.
  if (watchdog_) watchdog_->stop();
  if (watchdog_thread_.joinable()) watchdog_thread_.join();
  // Needs a live session, and follows the tick thread's join so that it cannot overlap a save from
  // persist_tick.
  if (session_) save_dht_state(session_handle(), records_, config_->dht);
  if (alerts_) alerts_->stop();
  if (alert_thread_.joinable()) alert_thread_.join();
  if (session_) {
    // The proxy's destructor blocks until libtorrent's network thread ended.
    lt::session_proxy proxy = session_->abort();
    // The proxy outlives this reset, so the wait falls at the end of the block.
    session_.reset();
  }
}

EngineRuntime::~EngineRuntime() { stop(); }

void EngineRuntime::memory_tick() {
  evict_pass();
  // Dropping torrents is the second resort, taken when observers still wait after the eviction
  // pass.
  if (observers_waiting()) registry_->drop_for_memory(2);
}

std::vector<EvictTarget> EngineRuntime::storage_targets() const {
  std::vector<EvictTarget> targets;
  for (const auto& [hash, handle] : registry_->snapshot()) {
    // Hashes that do not parse and torrents without a storage are left out.
    const auto key = storage_key_from_hex(hash);
    if (!key) continue;
    if (auto storage = find_storage(*key)) targets.push_back({handle, std::move(storage)});
  }
  return targets;
}

void EngineRuntime::closed_windows_tick() {
  for (const auto& t : storage_targets()) lower_closed_windows(t.handle, *t.storage);
}

void EngineRuntime::evict_pass() {
  const std::vector<EvictTarget> targets = storage_targets();
  try {
    evictor_->run(targets);
  } catch (const std::system_error& e) {
    // The throw ends this pass for the remaining targets too; the next one starts from a fresh
    // snapshot.
    engine_debug_log(std::string("evict: unhave on a torrent that left: ") + e.what());
  }
}

void EngineRuntime::persist_tick() {
  // Counting before the tests puts the first save at tick 600, not at tick 0; tick 3600 both
  // sweeps and saves.
  ++persist_ticks_;
  if (persist_ticks_ % 3600 == 0) (void)sweep_records(records_, engine_secs());
  if (persist_ticks_ % 600 == 0 && session_) save_dht_state(session_handle(), records_, config_->dht);
}

Outcome<bool> EngineRuntime::update_limits(std::string_view patch) {
  LimitsTargets targets;
  targets.current_memory = [this] {
    std::lock_guard lock(limits_mutex_);
    return memory_limits_;
  };
  // The lock covers only the stored copy that current_memory returns. It is released before the
  // new values go to the evictor and the global memory limits.
  targets.set_memory = [this](const MemoryLimits& m) {
    {
      std::lock_guard lock(limits_mutex_);
      memory_limits_ = m;
    }
    evictor_->set_limits(m.per_torrent, m.total);
    set_memory_total(m.total);
    set_torrent_eviction_mark(m.per_torrent);
  };
  targets.set_disk_budget = [](std::int64_t, std::int64_t readahead, std::int64_t budget) {
    set_memory_budget(readahead, budget);
  };
  targets.apply_session = [this](const SessionLimits& limits) {
    if (session_) session_->apply_settings(session_limits_pack(limits));
  };
  targets.set_idle_min = [this](std::int32_t m) { registry_->set_idle_min(m); };
  targets.set_conns_per_torrent = [this](std::int32_t n) { registry_->set_conns_per_torrent(n); };
  return apply_limits_patch(patch, targets);
}

}  // namespace cv::engine
