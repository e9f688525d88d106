#pragma once
// One player's HLS state for one file and audio choice, the worker record it
// holds, and the registry of live sessions. Records and registry operations
// only: starting and stopping workers is hls/worker.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/watch.hpp"
#include "hls/budget.hpp"
#include "hls/fragment_store.hpp"
#include "hls/give_way.hpp"
#include "keyframes/segment_plan.hpp"
#include "lib/result.hpp"
#include "process/child_process.hpp"

namespace corvanta::media {

using Clock = std::chrono::steady_clock;

// The error of every HLS operation, answered as {"error": message}.
struct HlsError {
  std::string message;
  std::uint16_t status = 502;
};

// Fixed at start-up. The idle limit and the reaper period may be shortened
// for tests (see the service's start-up).
struct HlsSettings {
  std::uint64_t keep_behind = 8;
  Clock::duration idle_timeout = std::chrono::seconds(180);
  Clock::duration reap_interval = std::chrono::seconds(15);
  Clock::duration init_wait = std::chrono::seconds(15);
  Clock::duration segment_wait = std::chrono::seconds(25);
};

// What a route hands over to find or start a session.
struct HlsRequest {
  std::string hash;  // canonical info-hash
  std::uint32_t file_index = 1;
  std::uint32_t audio = 0;
  std::int64_t start = 0;  // seconds; 0 or less: the beginning
  std::optional<std::string> sid;
  std::string client;  // the client's key (hls_client_key): its sessions are its own
  // The request carries credentials: the owner's, a viewer token or a
  // device's signed link. It goes first at a spent bound.
  bool credentials = false;
};

// "<hash lower-case>:<index>:<audio>[:<sid>][@<client>]": a session belongs
// to its client, so another client's requests never join, move or stop it.
std::string hls_session_key(const HlsRequest& request);

// How many segments the slicer may run ahead: 48 s worth, within 6..16.
std::uint64_t session_window(const SegmentPlan& plan);

// Written by the slicer and the stderr reader.
struct WorkerStatus {
  explicit WorkerStatus(std::int64_t start_segment) : last_segment(start_segment - 1) {}
  mutable std::mutex mu;
  std::string stderr_tail;  // at most kStderrTailBytes
  std::int64_t last_segment;
  bool ended = false;
  bool ended_ok = false;
};

inline constexpr std::size_t kStderrTailBytes = 1024;

// The ffmpeg child of one worker. Whoever takes it out kills and reaps it;
// the slicer may instead wait for its exit while it stays in the slot
// (`waiting`), and a stop then only kills it and lets that wait reap it.
struct ChildSlot {
  std::mutex mu;
  std::shared_ptr<process::ChildProcess> child;
  bool waiting = false;
};

struct RemuxWorker {
  std::shared_ptr<WorkerStatus> status;
  std::shared_ptr<ChildSlot> child;
  std::uint64_t generation = 0;
  std::uint64_t start_segment = 0;
};

// What the start task knows before a session exists.
struct HlsSessionFacts {
  std::string hash;
  std::string input_url;  // the server's own loopback stream URL
  double start_time = 0;
  std::uint32_t audio = 0;
  bool is_hevc = false;
  bool audio_copy = false;
  bool unseekable_input = false;
  bool quick_probe_input = false;
  std::string client;  // whose session it is (empty: nobody's in particular)
  bool credentials = false;  // started by a request that carried credentials
};

class HlsSession {
 public:
  HlsSession(HlsSessionFacts facts, std::shared_ptr<const SegmentPlan> plan, std::uint64_t window,
             std::uint64_t keep_behind, std::int64_t start_segment, std::uint64_t generation,
             boost::asio::any_io_executor executor, std::shared_ptr<StoreBudget> store_budget = nullptr);
  HlsSession(const HlsSession&) = delete;
  HlsSession& operator=(const HlsSession&) = delete;

  const HlsSessionFacts facts;
  FragmentStore store;
  const std::shared_ptr<const SegmentPlan> plan;
  std::atomic<std::int64_t> requested;
  std::atomic<std::uint32_t> fragment_sequence{1};
  std::atomic<std::uint64_t> generation;
  std::atomic<bool> stopped{false};
  const std::uint64_t window;
  const std::uint64_t keep_behind;
  // Where the worker tasks and ffmpeg's pipes run.
  const boost::asio::any_io_executor executor;

  // The worker slot: held only to take, install or read a worker.
  std::mutex worker_mu;
  std::optional<RemuxWorker> worker;

  // Wakes everyone waiting on the session.
  void signal_progress();
  async::WatchReceiver<std::uint64_t> subscribe_progress() const { return progress_.subscribe(); }

  void touch();
  Clock::duration idle_time() const;
  Clock::time_point last_used() const;

  // Binds the session to the budget unit its start-up took, before any
  // worker starts; a session never bound is not counted (hand-built ones).
  void hold_unit(std::shared_ptr<HlsBudget> budget, std::shared_ptr<HlsBudgetUnit> unit);
  enum class ChildRefused { stopped, budget_spent };
  // What a new ffmpeg child of the session holds until it is reaped: the
  // session's own unit when no other child uses it, else a spare unit.
  Result<std::shared_ptr<void>, ChildRefused> child_share();
  // Registered: its unit no longer counts as a start-up of its client.
  void end_startup();
  // Once stopped: the unit goes back (a child not yet reaped keeps it).
  void release_unit();

 private:
  async::WatchSender<std::uint64_t> progress_{0};
  std::atomic<std::uint64_t> progress_count_{0};
  mutable std::mutex access_mu_;
  Clock::time_point last_access_ = Clock::now();
  std::mutex unit_mu_;
  std::shared_ptr<HlsBudget> budget_;  // none: children unbounded (no unit held)
  std::shared_ptr<HlsBudgetUnit> unit_;
  std::shared_ptr<std::atomic<bool>> own_unit_busy_ = std::make_shared<std::atomic<bool>>(false);
};

using SharedSession = std::shared_ptr<HlsSession>;

inline void touch_session(HlsSession& s) { s.touch(); }
inline Clock::duration session_idle_time(const HlsSession& s) { return s.idle_time(); }

// Session key to session. Every operation holds the lock for its map work
// only; the sessions it takes out are handed back to be stopped after it.
class HlsRegistry {
 public:
  SharedSession find(const std::string& key) const;
  // Inserts `fresh` unless a live session holds the key (that one is the
  // result and `fresh` goes to `stop`). At kMaxLiveSessions the session that
  // gives way to `fresh`'s client (hls/give_way, over the sessions each
  // client holds) goes to `stop` first; when none does, `fresh` goes there
  // and the result is none.
  SharedSession insert(const std::string& key, SharedSession fresh, std::vector<SharedSession>& stop,
                       Clock::duration idle_gives_way = kIdleGivesWay);
  // Every live session.
  std::vector<SharedSession> sessions() const;
  // Takes `s` out; false when it is no longer there.
  bool remove(const SharedSession& s);
  // Removes `dead` when the key still maps to it; a live session under the
  // key that is another one is the result.
  SharedSession remove_dead(const std::string& key, const SharedSession& dead);
  // Sessions of the hash (ASCII case ignored).
  std::vector<SharedSession> take_hash(const std::string& hash);
  std::vector<SharedSession> take_idle(Clock::duration limit);
  std::vector<SharedSession> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SharedSession> sessions_;
};

}  // namespace corvanta::media
