#include "decoder/hls/hls_sessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "decoder/hls/lifecycle/segment_plans.hpp"
#include "decoder/probe/ffprobe_command.hpp"
#include "decoder/probe/probe_media.hpp"
#include "decoder/probe/probe_queries.hpp"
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

// Owned by a start task: however the task ends, its key leaves the running
// starts, and waiters that got no outcome learn that it was aborted.
class StartupGuard {
 public:
  StartupGuard(std::string key, std::shared_ptr<HlsStartups> startups, async::WatchSender<HlsStartupValue> sender)
      : key_(std::move(key)), startups_(std::move(startups)), sender_(std::move(sender)) {}
  StartupGuard(StartupGuard&& o) noexcept
      : key_(std::move(o.key_)), startups_(std::move(o.startups_)), sender_(o.sender_), completed_(o.completed_) {
    o.startups_.reset();
  }
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  StartupGuard& operator=(StartupGuard&&) = delete;
  ~StartupGuard() {
    if (!startups_) return;
    {
      std::lock_guard lock(startups_->mu);
      startups_->running.erase(key_);
    }
    if (!completed_) sender_.send(HlsError{"HLS session startup aborted", 502});
  }
  void complete(StartResult result) {
    if (result)
      sender_.send(HlsStartupValue(std::move(*result)));
    else
      sender_.send(HlsStartupValue(std::move(result).error()));
    completed_ = true;
  }

 private:
  std::string key_;
  std::shared_ptr<HlsStartups> startups_;
  async::WatchSender<HlsStartupValue> sender_;
  bool completed_ = false;
};

asio::awaitable<void> stop_all(std::vector<SharedSession> sessions) {
  for (auto& s : sessions) co_await media::stop_session_worker(s);
}

asio::awaitable<StartResult> build_session(SharedAppState state, media::HlsRequest req) {
  auto resolved = co_await http_torrents::resolve_stream_link(state->ops, req.hash);
  if (!resolved) co_return err(from_api(resolved.error()));
  auto probe = co_await probe_media(state, req.hash, req.file_index, kProbeRequestWait);
  if (!probe) co_return err(from_api(probe.error()));
  if (auto codec = unsupported_hls_video_codec(*probe))
    co_return err(HlsError{"HLS fMP4 remux does not support video codec: " + *codec, 415});

  media::HlsSessionFacts facts;
  facts.hash = req.hash;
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
  auto session = std::make_shared<media::HlsSession>(std::move(facts), shared_plan, media::session_window(*shared_plan),
                                                     settings.keep_behind, start_segment, req.start > 0 ? 1 : 0, ex);
  if (req.start > 0) {
    auto ops = state->ops;
    const std::string hash = req.hash;
    auto hook = [ops, hash] {
      if (ops && ops->prewarm) ops->prewarm->cancel(hash);
    };
    hook();
    auto first = co_await media::ensure_segment(session, start_segment, state->media.ffmpeg, settings, hook);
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
  }
  co_await stop_all(std::move(stop));
  if (!result) co_return err(HlsError{"HLS session stopped", 503});
  co_return result;
}

asio::awaitable<void> start_hls_session(SharedAppState state, media::HlsRequest req, StartupGuard guard) {
  StartResult result = co_await build_session(std::move(state), std::move(req));
  guard.complete(std::move(result));
}

}  // namespace

asio::awaitable<StartResult> get_or_start_session(SharedAppState state, media::HlsRequest request) {
  const std::string key = media::hls_session_key(request);
  if (auto s = co_await media::lookup_session(*state->hls->registry, key)) co_return s;

  auto ex = state->ops && state->ops->runtime ? state->ops->runtime
                                               : asio::any_io_executor(co_await asio::this_coro::executor);
  std::optional<async::WatchReceiver<HlsStartupValue>> rx;
  {
    auto& startups = *state->hls->startups;
    std::lock_guard lock(startups.mu);
    auto it = startups.running.find(key);
    if (it != startups.running.end()) {
      rx.emplace(it->second.subscribe());
    } else {
      async::WatchSender<HlsStartupValue> sender{HlsStartupValue{}};
      rx.emplace(sender.subscribe());
      startups.running.emplace(key, sender);
      StartupGuard guard(key, state->hls->startups, sender);
      asio::co_spawn(ex, start_hls_session(state, request, std::move(guard)), asio::detached);
    }
  }
  for (;;) {
    HlsStartupValue now = rx->borrow_and_update();
    if (auto* s = std::get_if<SharedSession>(&now)) co_return *s;
    if (auto* e = std::get_if<HlsError>(&now)) co_return err(*e);
    if (!co_await rx->changed()) {
      HlsStartupValue last = rx->borrow();
      if (auto* s = std::get_if<SharedSession>(&last)) co_return *s;
      if (auto* e = std::get_if<HlsError>(&last)) co_return err(*e);
      co_return err(HlsError{"HLS session startup failed", 502});
    }
  }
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
