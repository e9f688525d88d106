#pragma once
// The maintenance loop: every period it saves the peers of active torrents,
// stores each torrent's .torrent data once the engine has its metadata, and
// lowers the connection limit of torrents nobody has read for a while
// (touch_torrent restores it on the next read).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app_state/app_state.hpp"
#include "async/task_set.hpp"
#include "async/watch.hpp"

namespace corvanta {

struct MaintenanceOptions {
  // The first pass runs one period after the start; missed periods are skipped.
  std::chrono::steady_clock::duration period = std::chrono::seconds(15);
  // A torrent without readers is idle once its last use is older than this.
  std::uint64_t idle_after_ms = 90000;
  // The connection limit of an idle torrent.
  std::int32_t idle_connections = 15;
  // The pass time; now_ms when empty.
  std::function<std::uint64_t()> clock;
};

struct MaintenanceHandle {
  std::shared_ptr<async::WatchSender<bool>> stop;  // true ends the loop
  async::Task task;                                // the loop itself, to stop and join
};

// Spawns the loop on app->ops->runtime. An app without a runtime gives a
// handle with an empty task (stop_maintenance then returns at once).
MaintenanceHandle spawn_maintenance_loop(SharedAppState app);
MaintenanceHandle spawn_maintenance_loop(SharedAppState app, MaintenanceOptions options);

// Sends true, raises the task's stop (a running pass ends at its current
// wait) and waits for the task's end.
boost::asio::awaitable<void> stop_maintenance(MaintenanceHandle& handle);

// One pass at the given pass time, with the thresholds of `options`.
boost::asio::awaitable<void> run_maintenance_pass(SharedAppState app, std::uint64_t now_ms,
                                                  MaintenanceOptions options = {});

}  // namespace corvanta
