#pragma once
// The HLS part of the handler state: the fixed numbers, the live sessions,
// the starts running now and the reaper task; and the end of one torrent's
// sessions, which its removal needs.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "async/cancel.hpp"
#include "async/task_set.hpp"
#include "async/watch.hpp"
#include "hls/budget.hpp"
#include "hls/session.hpp"
#include "hls/store_budget.hpp"

namespace corvanta::decoder {

// A start that holds its budget unit and goes on to build its session.
struct HlsStartupHoldsUnit {};

// A start's outcome as its waiters see it: pending (waiting for a unit, or
// holding one), started or failed.
using HlsStartupValue = std::variant<std::monostate, HlsStartupHoldsUnit, media::SharedSession, media::HlsError>;

// One running start: its outcome, and who still wants it.
struct HlsStartup {
  async::WatchSender<HlsStartupValue> sender{HlsStartupValue{}};
  // Guarded by HlsStartups::mu. The requests waiting for the start, and a
  // master playlist's short hold; when none is left before the outcome, the
  // start is abandoned: it leaves `running` and `abandoned` is raised.
  std::size_t interest = 0;
  bool settled = false;
  async::CancelSignal abandoned;
  // The client whose start it is, whether its request carried credentials,
  // when it began and (guarded by HlsStartups::mu) whether it holds its
  // unit: a start holding one may give way at a spent budget.
  std::string client;
  bool credentials = false;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  bool holds_unit = false;
  // That unit, so that a start giving way drops from its client's count at
  // once, as a stopped session does.
  std::weak_ptr<media::HlsBudgetUnit> unit;
};

// One entry per key while its start task runs and is wanted: a second
// request for the key joins it, so one start makes room once.
struct HlsStartups {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<HlsStartup>> running;
};

// Test switches: CORVANTA_TEST_HLS_IDLE_MS and CORVANTA_TEST_HLS_REAP_MS
// (milliseconds, 1 or more) shorten the idle limit and the reaper period,
// so tests need not wait minutes for a session to be reaped;
// CORVANTA_TEST_HLS_SEGMENT_WAIT_MS sets the segment wait, so that a start
// stuck on its first segment stays stuck for as long as a test needs.
inline media::HlsSettings hls_settings_at_start() {
  media::HlsSettings s;
  auto read_ms = [](const char* name) -> long long {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return end && *end == '\0' && n > 0 ? n : 0;
  };
  if (long long ms = read_ms("CORVANTA_TEST_HLS_IDLE_MS")) s.idle_timeout = std::chrono::milliseconds(ms);
  if (long long ms = read_ms("CORVANTA_TEST_HLS_REAP_MS")) s.reap_interval = std::chrono::milliseconds(ms);
  if (long long ms = read_ms("CORVANTA_TEST_HLS_SEGMENT_WAIT_MS")) s.segment_wait = std::chrono::milliseconds(ms);
  return s;
}

struct HlsState {
  // `store_bytes`: what every session's fragment store keeps together (by
  // default as much as the sessions' own caps allow).
  explicit HlsState(std::uint64_t store_bytes = media::kMaxLiveSessions * media::kStoreMaxBytes)
      : store_budget(std::make_shared<media::StoreBudget>(store_bytes)) {}
  const media::HlsSettings settings = hls_settings_at_start();
  // The HLS part of the memory budget, shared by every session's store.
  const std::shared_ptr<media::StoreBudget> store_budget;
  const std::shared_ptr<media::HlsRegistry> registry = std::make_shared<media::HlsRegistry>();
  const std::shared_ptr<HlsStartups> startups = std::make_shared<HlsStartups>();
  // Every session and start-up holds a unit of it (see hls/budget.hpp).
  const std::shared_ptr<media::HlsBudget> budget =
      std::make_shared<media::HlsBudget>(media::kHlsUnits, media::kClientUnits);
  // Raised at shutdown: the short holds of master playlists end.
  const async::CancelSignal stopping;
  // Set when shutdown has stopped the reaper: a start finishing later stops
  // its new session instead of registering it.
  std::atomic<bool> closed{false};
  std::mutex reaper_mu;
  async::Task reaper;
};

// Stops the torrent's sessions, each ffmpeg killed and reaped. The hash as
// given; case and surrounding blanks do not matter.
boost::asio::awaitable<void> stop_torrent_hls_sessions(std::shared_ptr<HlsState> hls, std::string hash);

}  // namespace corvanta::decoder
