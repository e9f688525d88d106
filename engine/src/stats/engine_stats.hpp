#pragma once
// Engine health: the statistics document and the counters raised by alerts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include <libtorrent/alert.hpp>
#include <libtorrent/session_handle.hpp>
#include <nlohmann/json.hpp>

#include "stats/session_probe.hpp"

namespace cv::engine {

// Sums over the held torrents, taken under the registry lock by the caller's
// callable.
struct RegistrySums {
  std::int64_t torrents = 0;
  std::int64_t readers = 0;
  std::int64_t down_bytes_per_sec = 0;
  std::int64_t up_bytes_per_sec = 0;
};

// Counters of one runtime, raised by the alert handler.
struct AlertCounters {
  std::atomic<std::uint32_t> perf_warnings{0};
  std::atomic<std::uint32_t> file_errors{0};
};

class EngineStats {
 public:
  EngineStats(lt::session_handle session, std::function<RegistrySums()> sums,
              std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(2000));

  // Keys merged into the document (replacing those of the same name).
  void set_extra(std::function<nlohmann::json()> extra) { extra_ = std::move(extra); }

  // A successful probe is trusted for 1000 ms.
  bool session_ok();
  // The EngineHealth document.
  nlohmann::json stats_json();

 private:
  lt::session_handle session_;
  std::function<RegistrySums()> sums_;
  std::function<nlohmann::json()> extra_;
  std::chrono::milliseconds probe_timeout_;
  PendingProbe pending_probe_;
  std::mutex probe_mutex_;
  std::atomic<std::int64_t> last_ok_ms_{0};
};

// The four extra fields of the runtime's statistics.
nlohmann::json stats_extra(std::uint64_t payload_bytes, std::uint64_t evicted,
                           const AlertCounters& counters);

// Counts and logs the alerts the engine reports; ignores every other.
void alert_log_handler(AlertCounters& counters, const lt::alert* alert);

}  // namespace cv::engine
