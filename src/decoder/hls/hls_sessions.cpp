#include "decoder/hls/hls_sessions.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "decoder/hls/lifecycle/segment_plans.hpp"
#include "decoder/probe/ffprobe_command.hpp"
#include "decoder/probe/probe_media.hpp"
#include "decoder/probe/probe_queries.hpp"
#include "async/timeout.hpp"
#include "hls/fair_share.hpp"
#include "hls/give_way.hpp"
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
  // The start holds its unit: it may give way from now on, and a master
  // playlist need wait no longer.
  void took_unit(const std::shared_ptr<media::HlsBudgetUnit>& unit) {
    {
      std::lock_guard lock(startups_->mu);
      startup_->holds_unit = true;
      startup_->unit = unit;
    }
    startup_->sender.send(HlsStartupValue(HlsStartupHoldsUnit{}));
  }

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
HlsError busy_error() { return HlsError{std::string(media::kHlsBusyMessage), 503}; }

asio::awaitable<StartResult> build_session(SharedAppState state, media::HlsRequest req,
                                           std::shared_ptr<media::HlsBudgetUnit> unit, async::CancelToken abandoned) {
  // Abandoned (nobody waits, or it gave way to another client's session),
  // a start waits no longer for the torrent or its probe: its unit goes
  // back now. Both go on and fill their caches.
  auto resolved = co_await async::unless_cancelled(abandoned, http_torrents::resolve_stream_link(state->ops, req.hash));
  if (!resolved) co_return err(stopped_error());
  if (!*resolved) co_return err(from_api(resolved->error()));
  ProbeAsker asker{req.client, req.credentials};
  auto probed = co_await async::unless_cancelled(
      abandoned, probe_media(state, req.hash, req.file_index, kProbeRequestWait, std::move(asker), abandoned));
  if (!probed) co_return err(stopped_error());
  auto& probe = *probed;
  if (!probe) co_return err(from_api(probe.error()));
  if (auto codec = unsupported_hls_video_codec(*probe))
    co_return err(HlsError{"HLS fMP4 remux does not support video codec: " + *codec, 415});

  media::HlsSessionFacts facts;
  facts.hash = req.hash;
  facts.client = req.client;
  facts.credentials = req.credentials;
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
                                                     settings.keep_behind, start_segment, req.start > 0 ? 1 : 0, ex,
                                                     state->hls->store_budget);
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
  if (!result) co_return err(state->hls->closed.load() ? stopped_error() : busy_error());
  co_return result;
}

// Abandons `startup` when it still runs; its ffmpeg is stopped and its unit
// comes back as for any start nobody waits for.
bool abandon_startup(HlsStartups& startups, const std::shared_ptr<HlsStartup>& startup) {
  std::shared_ptr<media::HlsBudgetUnit> unit;
  {
    std::lock_guard lock(startups.mu);
    auto it = std::find_if(startups.running.begin(), startups.running.end(),
                           [&](const auto& entry) { return entry.second == startup; });
    if (it == startups.running.end() || startup->settled) return false;
    startups.running.erase(it);
    unit = startup->unit.lock();
  }
  if (unit) unit->release_client();
  startup->abandoned.cancel();
  return true;
}

// How often a start looks again for what gives way when what it chose was
// taken by another start meanwhile.
constexpr int kGiveWayLooks = 4;

// Makes room in a spent budget for the start of `req`: the session or
// start that gives way to its client (hls/give_way, over the units each
// client holds or waits for, but for the one `kept` for this start) is
// stopped. False when nothing gives way.
asio::awaitable<bool> make_room(const SharedAppState& state, const media::HlsRequest& req,
                                const media::UnitReservation& kept) {
  for (int look = 0; look < kGiveWayLooks; ++look) {
    std::vector<media::HlsHolding> holdings;
    std::vector<std::variant<SharedSession, std::shared_ptr<HlsStartup>>> holders;
    // One instant for all, so that the order of last use is kept.
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : state->hls->registry->sessions()) {
      if (s->stopped.load()) continue;
      holdings.push_back({s->facts.client, s->facts.credentials, false, now - s->last_used()});
      holders.emplace_back(std::move(s));
    }
    {
      auto& startups = *state->hls->startups;
      std::lock_guard lock(startups.mu);
      for (const auto& [key, startup] : startups.running) {
        if (!startup->holds_unit || startup->settled) continue;
        holdings.push_back({startup->client, startup->credentials, true, now - startup->began});
        holders.emplace_back(startup);
      }
    }
    const auto giving = media::holding_giving_way(holdings, state->hls->budget->held_by_clients(&kept),
                                                  {req.client, req.credentials},
                                                  {media::kHlsUnits, media::kClientUnits, media::kIdleGivesWay});
    if (!giving) co_return false;
    if (auto* startup = std::get_if<std::shared_ptr<HlsStartup>>(&holders[*giving])) {
      if (abandon_startup(*state->hls->startups, *startup)) co_return true;
      continue;
    }
    SharedSession session = std::get<SharedSession>(holders[*giving]);
    if (!state->hls->registry->remove(session)) continue;
    co_await media::stop_session_worker(session);
    co_return true;
  }
  co_return false;
}

// The start's budget unit. Refused, it stops the session (or start) that
// gives way and waits, for a while, for the unit to come back (that ffmpeg
// is reaped first); the unit is kept for this start meanwhile, so no other
// client's request takes it first.
asio::awaitable<Result<std::shared_ptr<media::HlsBudgetUnit>, HlsError>> take_unit(SharedAppState state,
                                                                                   media::HlsRequest req,
                                                                                   async::CancelToken abandoned) {
  media::HlsBudget& budget = *state->hls->budget;
  const auto deadline = media::Clock::now() + media::kFreeUnitWait;
  media::UnitReservation kept;
  for (std::size_t attempt = 0;; ++attempt) {
    auto unit = budget.take(req.client, &kept);
    if (unit) co_return std::move(*unit);
    // At its share of start-ups no session the client gives up would help.
    if (unit.error() == media::BudgetRefusal::client_startups_full || attempt >= media::kClientUnits)
      co_return err(busy_error());
    if (abandoned.cancelled()) co_return err(stopped_error());
    // The last attempt's reservation first goes: it must not count against this one.
    kept.release();
    auto room = budget.reserve(req.client);
    if (!room) co_return err(busy_error());
    kept = std::move(*room);
    if (!co_await make_room(state, req, kept)) co_return err(busy_error());
    if (!co_await media::wait_for_free_unit(budget, req.client, deadline, abandoned))
      co_return err(abandoned.cancelled() ? stopped_error() : busy_error());
  }
}

asio::awaitable<void> start_hls_session(SharedAppState state, media::HlsRequest req, StartupGuard guard) {
  auto unit = co_await take_unit(state, req, guard.abandoned());
  if (!unit) {
    guard.complete(err(std::move(unit).error()));
    co_return;
  }
  guard.took_unit(*unit);
  StartResult result = co_await build_session(std::move(state), std::move(req), std::move(*unit), guard.abandoned());
  guard.complete(std::move(result));
}

// Joins the running start of the key, or begins it: requests for one new
// session share one start, which takes (or makes room for) one unit.
asio::awaitable<StartupInterest> join_or_start(SharedAppState state, media::HlsRequest request, std::string key) {
  auto ex = state->ops && state->ops->runtime ? state->ops->runtime
                                               : asio::any_io_executor(co_await asio::this_coro::executor);
  const auto& startups = state->hls->startups;
  std::lock_guard lock(startups->mu);
  auto it = startups->running.find(key);
  if (it != startups->running.end()) {
    ++it->second->interest;
    co_return StartupInterest(key, startups, it->second);
  }
  auto startup = std::make_shared<HlsStartup>();
  startup->interest = 1;
  startup->client = request.client;
  startup->credentials = request.credentials;
  startups->running.emplace(key, startup);
  asio::co_spawn(ex, start_hls_session(state, request, StartupGuard(key, startups, startup)), asio::detached);
  co_return StartupInterest(key, startups, startup);
}

enum class WaitFor { session, unit };

// The start's outcome as the claim's holder waits for it: the session (or,
// for `WaitFor::unit`, none once the start holds its unit), or its error.
asio::awaitable<StartResult> wait_for_start(const StartupInterest& claim, WaitFor until, async::CancelToken left) {
  async::WatchReceiver<HlsStartupValue> rx = claim.startup()->sender.subscribe();
  auto settled = [until](const HlsStartupValue& v) -> std::optional<StartResult> {
    if (auto* s = std::get_if<SharedSession>(&v)) return StartResult(*s);
    if (auto* e = std::get_if<HlsError>(&v)) return StartResult(err(*e));
    if (until == WaitFor::unit && std::holds_alternative<HlsStartupHoldsUnit>(v)) return StartResult(SharedSession{});
    return std::nullopt;
  };
  for (;;) {
    if (auto done = settled(rx.borrow_and_update())) co_return std::move(*done);
    if (!co_await rx.changed(left)) {
      if (auto done = settled(rx.borrow())) co_return std::move(*done);
      if (left.cancelled()) co_return err(HlsError{"HLS session startup abandoned", 503});
      co_return err(HlsError{"HLS session startup failed", 502});
    }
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
  StartupInterest claim = co_await join_or_start(state, std::move(request), key);
  // A client that goes away stops waiting, and so gives up its claim.
  async::CancelSignal left;
  if (gone) gone->on_cancel([left] { left.cancel(); });
  co_return co_await wait_for_start(claim, WaitFor::session, left.token());
}

asio::awaitable<Result<Unit, HlsError>> begin_session(SharedAppState state, media::HlsRequest request) {
  const std::string key = media::hls_session_key(request);
  if (co_await media::lookup_session(*state->hls->registry, key)) co_return Unit{};
  StartupInterest claim = co_await join_or_start(state, std::move(request), key);
  // Refused a unit, the master playlist is refused too.
  auto begun = co_await wait_for_start(claim, WaitFor::unit, state->hls->stopping.token());
  if (!begun) co_return err(std::move(begun).error());
  auto ex = state->ops && state->ops->runtime ? state->ops->runtime
                                               : asio::any_io_executor(co_await asio::this_coro::executor);
  asio::co_spawn(ex, hold_claim(std::move(claim), state->hls->stopping.token()), asio::detached);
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
