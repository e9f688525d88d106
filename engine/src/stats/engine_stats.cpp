/*
 * Builds the engine's health document and turns alerts into counters and log lines. stats_json
 * joins a bounded liveness probe with the registry's sums and an optional extra callable, through
 * which stats_extra adds the counters that alert_log_handler raises. The counters are atomic, so
 * handler and reader need no common lock.
 */
#include "stats/engine_stats.hpp"

#include <libtorrent/alert_types.hpp>

#include "log.hpp"

namespace cv::engine {
namespace {

// A monotonic clock, so setting the system time cannot stretch or cut the trust window.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EngineStats::EngineStats(lt::session_handle session, std::function<RegistrySums()> sums,
                         std::chrono::milliseconds probe_timeout)
    : session_(std::move(session)), sums_(std::move(sums)), probe_timeout_(probe_timeout) {}

bool EngineStats::session_ok() {
  const std::int64_t last = last_ok_ms_.load();
  // Zero means no probe has succeeded yet. After a success at 5000 ms, a call at 5999 returns true
  // at once and one at 6000 probes again. Failures are not remembered.
  if (last != 0 && steady_ms() - last < 1000) return true;
  if (!probe_session(session_, pending_probe_, probe_mutex_, probe_timeout_)) return false;
  last_ok_ms_.store(steady_ms());
  return true;
}

nlohmann::json EngineStats::stats_json() {
  // May block for up to the probe time-out; the rest of the document is filled in even when the
  // session is not ok.
  const bool ok = session_ok();
  const RegistrySums sums = sums_ ? sums_() : RegistrySums{};
  nlohmann::json doc = nlohmann::json::object();
  doc["ok"] = ok;
  doc["torrents"] = sums.torrents;
  doc["readers"] = sums.readers;
  doc["down_bytes_per_sec"] = sums.down_bytes_per_sec;
  doc["up_bytes_per_sec"] = sums.up_bytes_per_sec;
  if (extra_) {
    const nlohmann::json more = extra_();
    // Anything but an object is ignored.
    if (more.is_object())
      for (auto it = more.begin(); it != more.end(); ++it) doc[it.key()] = it.value();
  }
  return doc;
}

nlohmann::json stats_extra(std::uint64_t payload_bytes, std::uint64_t evicted,
                           const AlertCounters& counters) {
  nlohmann::json doc = nlohmann::json::object();
  doc["payload_bytes"] = payload_bytes;
  doc["evicted"] = evicted;
  doc["perf_warnings"] = counters.perf_warnings.load();
  doc["file_errors"] = counters.file_errors.load();
  return doc;
}

// The message text is built only for the alert types listed here.
void alert_log_handler(AlertCounters& counters, const lt::alert* a) {
  if (a == nullptr) return;
  switch (a->type()) {
    case lt::performance_alert::alert_type:
      counters.perf_warnings.fetch_add(1);
      engine_log("perf: " + a->message());
      break;
    case lt::file_error_alert::alert_type:
      counters.file_errors.fetch_add(1);
      engine_log("file error: " + a->message());
      break;
    case lt::torrent_error_alert::alert_type:
      engine_log("torrent error: " + a->message());
      break;
    case lt::peer_ban_alert::alert_type:
      engine_debug_log("ban: " + a->message());
      break;
    case lt::peer_connect_alert::alert_type:
    case lt::peer_disconnected_alert::alert_type:
      engine_debug_log("peer: " + a->message());
      break;
    case lt::listen_failed_alert::alert_type:
    case lt::listen_succeeded_alert::alert_type:
      engine_log("peers: " + a->message());
      break;
    default:
      break;
  }
}

}  // namespace cv::engine
