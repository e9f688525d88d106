#include "decoder/hls/hls_sessions.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "decoder/hls/lifecycle/segment_plans.hpp"
#include "decoder/probe/ffprobe_command.hpp"
#include "decoder/probe/probe_media.hpp"
#include "decoder/probe/probe_queries.hpp"
#include "async/timeout.hpp"
#include "hls/fair_share.hpp"
#include "hls/reaper.hpp"
#include "hls/slicer.hpp"
#include "hls/worker.hpp"
#include "http_torrents/link_resolve.hpp"
#include "http_torrents/torrent_ops.hpp"

namespace corvanta::decoder {

namespace {

namespace asio = boost::asio;
using media::HlsError;
using media::SharedSession;
using StartResult = Result<SharedSession, HlsError>;

HlsError from_api(const ApiError& e) { return HlsError{e.message, e.status}; }

// Removes a start from the running ones, when it is still the one there.
void leave_running(HlsStartups& startups, const std::string& key, const std::shared_ptr<HlsStartup>& startup) {
  auto it = startups.running.find(key);
  if (it != startups.running.end() && it->second == startup) startups.running.erase(it);
}

// Owned by a start task: however the task ends, its key leaves the running
// starts, and waiters that got no outcome learn that it was aborted.
class StartupGuard {
 public:
  StartupGuard(std::string key, std::shared_ptr<HlsStartups> startups, std::shared_ptr<HlsStartup> startup)
      : key_(std::move(key)), startups_(std::move(startups)), startup_(std::move(startup)) {}
  StartupGuard(StartupGuard&& o) noexcept
      : key_(std::move(o.key_)), startups_(std::move(o.startups_)), startup_(std::move(o.startup_)) {
    o.startups_.reset();
  }
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  StartupGuard& operator=(StartupGuard&&) = delete;
  ~StartupGuard() {
    if (startups_) settle(HlsError{"HLS session startup aborted", 502});
  }
  void complete(StartResult result) {
    if (result)
      settle(HlsStartupValue(std::move(*result)));
    else
      settle(HlsStartupValue(std::move(result).error()));
    startups_.reset();
  }
  async::CancelToken abandoned() const { return startup_->abandoned.token(); }

 private:
  void settle(HlsStartupValue value) {
    {
      std::lock_guard lock(startups_->mu);
      startup_->settled = true;
      leave_running(*startups_, key_, startup_);
    }
    startup_->sender.send(std::move(value));
  }

  std::string key_;
  std::shared_ptr<HlsStartups> startups_;
  std::shared_ptr<HlsStartup> startup_;
};

// One request's (or a master playlist's hold's) claim on a running start;
// the last claim to go before the outcome abandons the start.
class StartupInterest {
 public:
  // The caller counted it in `interest` under the startups' lock.
  StartupInterest(std::string key, std::shared_ptr<HlsStartups> startups, std::shared_ptr<HlsStartup> startup)
      : key_(std::move(key)), startups_(std::move(startups)), startup_(std::move(startup)) {}
  StartupInterest(StartupInterest&& o) noexcept
      : key_(std::move(o.key_)), startups_(std::move(o.startups_)), startup_(std::move(o.startup_)) {
    o.startups_.reset();
  }
  StartupInterest(const StartupInterest&) = delete;
  StartupInterest& operator=(const StartupInterest&) = delete;
  StartupInterest& operator=(StartupInterest&&) = delete;
  ~StartupInterest() {
    if (!startups_) return;
    bool abandon = false;
    {
      std::lock_guard lock(startups_->mu);
      abandon = --startup_->interest == 0 && !startup_->settled;
      // A later request starts afresh instead of joining a start that ends.
      if (abandon) leave_running(*startups_, key_, startup_);
    }
    if (abandon) startup_->abandoned.cancel();
  }
  const std::shared_ptr<HlsStartup>& startup() const { return startup_; }

 private:
  std::string key_;
  std::shared_ptr<HlsStartups> startups_;
  std::shared_ptr<HlsStartup> startup_;
};

asio::awaitable<void> stop_all(std::vector<SharedSession> sessions) {
  for (auto& s : sessions) co_await media::stop_session_worker(s);
}

HlsError stopped_error() { return HlsError{"HLS session stopped", 503}; }

asio::awaitable<StartResult> build_session(SharedAppState state, media::HlsRequest req,
                                           std::shared_ptr<media::HlsBudgetUnit> unit, async::CancelToken abandoned) {
  // Abandoned (nobody waits, or it gave way to another client's session),
  // a start waits no longer for the torrent or its probe: its unit goes
  // back now. Both go on and fill their caches.
  auto resolved = co_await async::unless_cancelled(abandoned, http_torrents::resolve_stream_link(state->ops, req.hash));
  if (!resolved) co_return err(stopped_error());
  if (!*resolved) co_return err(from_api(resolved->error()));
  auto probed = co_await async::unless_cancelled(
      abandoned, probe_media(state, req.hash, req.file_index, kProbeRequestWait, req.client));
  if (!probed) co_return err(stopped_error());
  auto& probe = *probed;
  if (!probe) co_return err(from_api(probe.error()));
  if (auto codec = unsupported_hls_video_codec(*probe))
    co_return err(HlsError{"HLS fMP4 remux does not support video codec: " + *codec, 415});

  media::HlsSessionFacts facts;
  facts.hash = req.hash;
  facts.client = req.client;
  facts.audio = req.audio;
  facts.is_hevc = probe_has_hevc_video(*probe);
  facts.audio_copy = probe_audio_copyable(*probe, req.audio);
  facts.start_time = probe->StartTimeNS && *probe->StartTimeNS > 0 ? *probe->StartTimeNS / 1e9 : 0.0;
  auto path = co_await http_torrents::find_torrent_file(state->torrents, req.hash, req.file_index);
  facts.unseekable_input = path && is_unseekable_container(*path);
  facts.quick_probe_input = path && is_fast_probe_container(*path);
  if (state->listen_port == 0) co_return err(HlsError{"Server listener port not ready", 503});
  // Only the server's own stream route, for the canonical hash and index.
  auto url = loopback_stream_url(state->listen_port, req.hash, req.file_index);
  if (!url) co_return err(HlsError{"Invalid torrent link or infohash", 400});
  facts.input_url = std::move(*url);

  std::optional<double> duration;
  if (probe->DurationNS && *probe->DurationNS > 0) duration = *probe->DurationNS / 1e9;
  auto plan = co_await load_segment_plan(state, req.hash, req.file_index, req.start, duration);
  if (!plan) co_return err(from_api(plan.error()));
  media::SharedPlan shared_plan = *plan;

  const auto& settings = state->hls->settings;
  const std::int64_t start_segment =
      req.start > 0 ? static_cast<std::int64_t>(media::segment_index_for_start(*shared_plan, static_cast<double>(req.start)))
                    : 0;
  auto ex = state->ops && state->ops->runtime ? state->ops->runtime
                                               : asio::any_io_executor(co_await asio::this_coro::executor);
  // Nobody wants it any more: no worker is started for it.
  if (abandoned.cancelled()) co_return err(stopped_error());
  auto session = std::make_shared<media::HlsSession>(std::move(facts), shared_plan, media::session_window(*shared_plan),
                                                     settings.keep_behind, start_segment, req.start > 0 ? 1 : 0, ex);
  session->hold_unit(state->hls->budget, std::move(unit));
  if (req.start > 0) {
    // Abandoned while its first segment is made: the worker is stopped and
    // the store emptied, which ends the wait below.
    async::CancelRegistration on_abandon = abandoned.on_cancel([session] {
      asio::co_spawn(session->executor, media::stop_session_worker(session), asio::detached);
    });
    auto ops = state->ops;
    const std::string hash = req.hash;
    auto hook = [ops, hash] {
      if (ops && ops->prewarm) ops->prewarm->cancel(hash);
    };
    hook();
    auto first = co_await media::ensure_segment(session, start_segment, state->media.ffmpeg, settings, hook);
    on_abandon.reset();
    if (first && abandoned.cancelled()) first = err(stopped_error());
    if (!first) {
      // Nothing of a failed start keeps running.
      co_await media::stop_session_worker(session);
      co_return err(std::move(first).error());
    }
  } else if (!shared_plan->indexed && duration) {
    std::weak_ptr<media::HlsSession> weak = session;
    spawn_plan_task(state,
                    PlanTaskSession{req.hash,
                                    [weak] {
                                      auto s = weak.lock();
                                      return !s || s->stopped.load();
                                    }},
                    req.file_index, duration);
  }

  std::vector<SharedSession> stop;
  SharedSession result;
  if (state->hls->closed.load()) {
    stop.push_back(session);
  } else {
    result = state->hls->registry->insert(media::hls_session_key(req), session, stop);
    if (result == session) session->end_startup();
  }
  co_await stop_all(std::move(stop));
  if (!result) co_return err(stopped_error());
  co_return result;
}

asio::awaitable<void> start_hls_session(SharedAppState state, media::HlsRequest req, StartupGuard guard,
                                        std::shared_ptr<media::HlsBudgetUnit> unit) {
  StartResult result = co_await build_session(std::move(state), std::move(req), std::move(unit), guard.abandoned());
  guard.complete(std::move(result));
}

HlsError busy_error() { return HlsError{std::string(media::kHlsBusyMessage), 503}; }

// Abandons the oldest start still running of `clients`; false when they
// have none. Its ffmpeg is stopped and its unit comes back as for any start
// nobody waits for.
bool abandon_oldest_startup(HlsStartups& startups, const std::vector<std::string>& clients) {
  std::shared_ptr<HlsStartup> oldest;
  {
    std::lock_guard lock(startups.mu);
    auto chosen = startups.running.end();
    for (auto it = startups.running.begin(); it != startups.running.end(); ++it) {
      const auto& s = *it->second;
      if (s.settled || std::find(clients.begin(), clients.end(), s.client) == clients.end()) continue;
      if (chosen == startups.running.end() || s.began < chosen->second->began) chosen = it;
    }
    if (chosen == startups.running.end()) return false;
    oldest = chosen->second;
    startups.running.erase(chosen);
  }
  oldest->abandoned.cancel();
  return true;
}

// Makes room for a start refused for `refused`: at its own share the
// client's own least recently used session gives way; in a spent budget the
// fair share's, else (the clients holding the most have only starts) their
// oldest start. False when nothing could give way (a client at its share of
// start-ups: no session it gives up would help).
asio::awaitable<bool> make_room(const SharedAppState& state, media::BudgetRefusal refused, const std::string& client) {
  SharedSession giving_way;
  switch (refused) {
    case media::BudgetRefusal::client_full:
      giving_way = state->hls->registry->take_client_lru(client);
      break;
    case media::BudgetRefusal::full:
      giving_way = media::take_fair_share_victim(*state->hls->registry, *state->hls->budget, client);
      if (!giving_way)
        co_return abandon_oldest_startup(*state->hls->startups,
                                         state->hls->budget->clients_holding_most_beyond(client));
      break;
    case media::BudgetRefusal::client_startups_full:
      break;
  }
  if (!giving_way) co_return false;
  co_await media::stop_session_worker(giving_way);
  co_return true;
}

// Joins the running start of the key, or takes a budget unit and starts it.
// Refused, it stops the session (or start) that gives way and waits, for a
// while, for a unit to come back: that ffmpeg is reaped first.
asio::awaitable<Result<StartupInterest, HlsError>> join_or_start(SharedAppState state, media::HlsRequest request,
                                                                 std::string key) {
  auto ex = state->ops && state->ops->runtime ? state->ops->runtime
                                               : asio::any_io_executor(co_await asio::this_coro::executor);
  const auto& startups = state->hls->startups;
  const auto deadline = media::Clock::now() + media::kFreeUnitWait;
  // The unit of the session that gave way is kept for this start until it
  // took one or gave up: another client's request cannot take it first.
  media::UnitReservation kept;
  for (std::size_t attempt = 0;; ++attempt) {
    std::optional<StartupInterest> claim;
    media::BudgetRefusal refused = media::BudgetRefusal::full;
    {
      std::lock_guard lock(startups->mu);
      auto it = startups->running.find(key);
      if (it != startups->running.end()) {
        ++it->second->interest;
        claim.emplace(key, startups, it->second);
      } else if (auto unit = state->hls->budget->take(request.client)) {
        auto startup = std::make_shared<HlsStartup>();
        startup->interest = 1;
        startup->client = request.client;
        startups->running.emplace(key, startup);
        claim.emplace(key, startups, startup);
        asio::co_spawn(ex, start_hls_session(state, request, StartupGuard(key, startups, startup), std::move(*unit)),
                       asio::detached);
      } else {
        refused = unit.error();
      }
    }
    if (claim) co_return std::move(*claim);
    if (attempt >= media::kClientUnits) co_return err(busy_error());
    // The last attempt's reservation first goes: it must not count against this one.
    kept.release();
    auto room = state->hls->budget->reserve(request.client);
    if (!room) co_return err(busy_error());
    kept = std::move(*room);
    if (!co_await make_room(state, refused, request.client)) co_return err(busy_error());
    if (!co_await media::wait_for_free_unit(*state->hls->budget, request.client, deadline))
      co_return err(busy_error());
  }
}

asio::awaitable<void> hold_claim(StartupInterest claim, async::CancelToken stopping) {
  (void)co_await async::sleep_for(kMasterPlaylistHold, stopping);
}

}  // namespace

asio::awaitable<StartResult> get_or_start_session(SharedAppState state, media::HlsRequest request,
                                                  mux::CancelSignalPtr gone) {
  const std::string key = media::hls_session_key(request);
  if (auto s = co_await media::lookup_session(*state->hls->registry, key)) co_return s;
  auto claim = co_await join_or_start(state, std::move(request), key);
  if (!claim) co_return err(std::move(claim).error());

  // A client that goes away stops waiting, and so gives up its claim.
  async::CancelSignal left;
  if (gone) gone->on_cancel([left] { left.cancel(); });
  async::WatchReceiver<HlsStartupValue> rx = claim->startup()->sender.subscribe();
  for (;;) {
    HlsStartupValue now = rx.borrow_and_update();
    if (auto* s = std::get_if<SharedSession>(&now)) co_return *s;
    if (auto* e = std::get_if<HlsError>(&now)) co_return err(*e);
    if (!co_await rx.changed(left.token())) {
      HlsStartupValue last = rx.borrow();
      if (auto* s = std::get_if<SharedSession>(&last)) co_return *s;
      if (auto* e = std::get_if<HlsError>(&last)) co_return err(*e);
      if (left.cancelled()) co_return err(HlsError{"HLS session startup abandoned", 503});
      co_return err(HlsError{"HLS session startup failed", 502});
    }
  }
}

asio::awaitable<Result<Unit, HlsError>> begin_session(SharedAppState state, media::HlsRequest request) {
  const std::string key = media::hls_session_key(request);
  if (co_await media::lookup_session(*state->hls->registry, key)) co_return Unit{};
  auto claim = co_await join_or_start(state, std::move(request), key);
  if (!claim) co_return err(std::move(claim).error());
  auto ex = state->ops && state->ops->runtime ? state->ops->runtime
                                               : asio::any_io_executor(co_await asio::this_coro::executor);
  asio::co_spawn(ex, hold_claim(std::move(*claim), state->hls->stopping.token()), asio::detached);
  co_return Unit{};
}

void start_hls_reaper(const SharedAppState& state, const asio::any_io_executor& runtime) {
  media::ReaperRecord base;
  base.registry = state->hls->registry;
  base.work_dir = state->media.hls_work_dir;
  base.idle_timeout = state->hls->settings.idle_timeout;
  base.reap_interval = state->hls->settings.reap_interval;
  base.blocking = state->db.blocking_executor();
  // A plain lambda: the coroutine gets its own copy of the record.
  auto body = [base](async::CancelToken stop) {
    media::ReaperRecord record = base;
    record.stop = std::move(stop);
    return media::reap_idle_sessions(std::move(record));
  };
  std::lock_guard lock(state->hls->reaper_mu);
  state->hls->reaper = async::spawn_task(runtime, body);
}

asio::awaitable<void> stop_hls_reaper(SharedAppState state) {
  state->hls->closed.store(true);
  state->hls->stopping.cancel();
  async::Task reaper;
  {
    std::lock_guard lock(state->hls->reaper_mu);
    reaper = std::move(state->hls->reaper);
    state->hls->reaper = {};
  }
  if (reaper) {
    reaper.stop();
    co_await reaper.join();
  }
  // Whatever the reaper did not see (it never ran, or a start raced it).
  co_await stop_all(state->hls->registry->take_all());
}

}  // namespace corvanta::decoder
